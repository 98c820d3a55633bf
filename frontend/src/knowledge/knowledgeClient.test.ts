import { describe, expect, it } from 'vitest';
import { createKnowledgeClient, isCancelled, KnowledgeServiceError, newOperationId, partsOf, UPLOAD_CANCELLED, type Invoke } from './knowledgeClient';

const SESSION = { gatewayBase: 'http://127.0.0.1:9', token: ' tok ' };

// Answers each call by command (and path), recording what was asked.
function fakeInvoke(answer: (command: string, args: Record<string, unknown>) => unknown) {
  const calls: [string, Record<string, unknown>][] = [];
  const invoke: Invoke = async (command, args) => {
    calls.push([command, args]);
    const value = answer(command, args);
    if (value instanceof Error) throw value.message;
    return value;
  };
  return { invoke, calls };
}

function serviceAnswers(command: string, args: Record<string, unknown>): unknown {
  const path = String(args.path ?? '');
  if (command.startsWith('knowledge_upload_operation_')) return null;
  if (command === 'knowledge_oss_upload_part') return { status: 200, etag: '"e1"', body: '' };
  if (path.endsWith('/document-upload-batches')) return { status: 201, body: { batchId: 'b1', items: [{ itemId: 'i1' }] } };
  if (path.endsWith('/upload-sessions')) return { status: 201, body: { sessionId: 's1' } };
  if (path.endsWith('/sign')) return { status: 200, body: { url: 'https://b.oss.localhost/p', headers: { 'Content-Type': 'application/octet-stream' } } };
  if (path.endsWith('/finalization')) return { status: 200, body: { documentId: 'd1' } };
  return { status: 200, body: {} };
}

describe('knowledge uploads', () => {
  it('open a batch, send each part to its signed URL with a receipt, seal, finalise and end the operation', async () => {
    const { invoke, calls } = fakeInvoke(serviceAnswers);
    const done: number[] = [];
    const document = await createKnowledgeClient(SESSION, invoke).upload(
      { name: 'a.txt', bytes: new Uint8Array(7) }, { namespaceId: 'n1', folderId: 'root' }, 'kb-upload-0001-abcdef', (n) => done.push(n));
    expect(document).toEqual({ documentId: 'd1' });
    expect(calls.map(([command, args]) => `${command} ${args.method ?? ''} ${args.path ?? args.signedUrl ?? args.operationId}`)).toEqual([
      'knowledge_upload_operation_begin  kb-upload-0001-abcdef',
      'knowledge_stowra_json_request POST /api/stowra/document-upload-batches',
      'knowledge_stowra_json_request POST /api/stowra/document-upload-batches/b1/items/i1/upload-sessions',
      'knowledge_object_storage_request POST /api/object-storage/v1/upload-sessions/s1/parts/1/sign',
      'knowledge_oss_upload_part PUT https://b.oss.localhost/p',
      'knowledge_object_storage_request PUT /api/object-storage/v1/upload-sessions/s1/parts/1/receipt',
      'knowledge_object_storage_request POST /api/object-storage/v1/upload-sessions/s1/seal',
      'knowledge_stowra_json_request PUT /api/stowra/document-upload-batches/b1/items/i1/finalization',
      'knowledge_upload_operation_end  kb-upload-0001-abcdef',
    ]);
    expect(calls[4][1]).toMatchObject({ binaryBody: [0, 0, 0, 0, 0, 0, 0], operationId: 'kb-upload-0001-abcdef' });
    expect(calls[5][1].jsonBody).toEqual({ etag: '"e1"', size: 7 });
    expect(calls[1][1].authorization).toBe('Bearer tok');
    expect(done).toEqual([7]);
  });

  it('a cancelled part ends the operation and reads as cancelled', async () => {
    const { invoke, calls } = fakeInvoke((command, args) =>
      command === 'knowledge_oss_upload_part' ? new Error(UPLOAD_CANCELLED) : serviceAnswers(command, args));
    const upload = createKnowledgeClient(SESSION, invoke).upload({ name: 'a', bytes: new Uint8Array(1) }, { namespaceId: 'n', folderId: 'f' }, 'kb-upload-0002-abcdef');
    const error = await upload.then(() => null, (e: unknown) => e);
    expect(isCancelled(error)).toBe(true);
    expect(calls.at(-1)).toEqual(['knowledge_upload_operation_end', { operationId: 'kb-upload-0002-abcdef' }]);
  });

  it('a refused part or a service error status stops the upload with the status', async () => {
    const { invoke } = fakeInvoke((command, args) =>
      command === 'knowledge_oss_upload_part' ? { status: 403, etag: null, body: 'denied' } : serviceAnswers(command, args));
    const error = await createKnowledgeClient(SESSION, invoke)
      .upload({ name: 'a', bytes: new Uint8Array(1) }, { namespaceId: 'n', folderId: 'f' }, 'kb-upload-0003-abcdef')
      .then(() => null, (e: unknown) => e);
    expect(error).toBeInstanceOf(KnowledgeServiceError);
    expect((error as Error).message).toBe('denied (HTTP 403)');
  });

  it('splits files into parts and makes ids the registry accepts', () => {
    expect(partsOf(new Uint8Array(11), 5).map((part) => part.length)).toEqual([5, 5, 1]);
    expect(partsOf(new Uint8Array(0), 5).map((part) => part.length)).toEqual([0]);
    expect(newOperationId()).toMatch(/^[A-Za-z0-9-]{16,160}$/);
  });
});

describe('knowledge browsing and downloads', () => {
  it('lists spaces, namespaces and a folder, and downloads a document into the chosen file', async () => {
    const { invoke, calls } = fakeInvoke((_, args) => {
      if (String(args.path).endsWith('document-spaces')) return { status: 200, body: { spaces: [{ id: 's1', name: 'Team' }] } };
      if (String(args.path).endsWith('bootstrap')) return { status: 200, body: { namespaces: [{ id: 'n1', spaceId: 's1', name: 'Docs', rootFolderId: 'root' }] } };
      if (String(args.path).endsWith('children')) return { status: 404, body: { message: 'gone' } };
      return null;
    });
    const client = createKnowledgeClient(SESSION, invoke);
    expect(await client.spaces()).toEqual([{ id: 's1', name: 'Team' }]);
    expect((await client.namespaces())[0].rootFolderId).toBe('root');
    await expect(client.children('n 1', 'root')).rejects.toThrow('gone (HTTP 404)');
    expect(calls[2][1].path).toBe('/api/stowra/document-namespaces/n%201/folders/root/children');
    await client.download('d1', '/home/me/d1.pdf');
    expect(calls[3]).toEqual(['knowledge_stowra_download_to_file', {
      gatewayBase: SESSION.gatewayBase, path: '/api/stowra/documents/d1/content', method: 'GET', authorization: 'Bearer tok',
      destinationPath: '/home/me/d1.pdf',
    }]);
  });
});
