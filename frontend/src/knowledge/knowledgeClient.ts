// The Knowledge Base's calls to the knowledge service, all through the native
// proxy commands: browsing spaces, namespaces and folders, uploads in signed
// parts that the user can cancel as a whole, and downloads into a file.
export type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

export interface KnowledgeSession {
  gatewayBase: string;
  token: string;
}

export interface JsonAnswer {
  status: number;
  body: unknown;
}

export interface Space {
  id: string;
  name: string;
}

export interface Namespace {
  id: string;
  spaceId: string;
  name: string;
  rootFolderId: string;
}

export interface Entry {
  kind: 'folder' | 'document';
  id: string;
  name: string;
  size?: number;
}

export interface UploadFile {
  name: string;
  bytes: Uint8Array;
}

export interface UploadTarget {
  namespaceId: string;
  folderId: string;
}

// What the service said when it answered a status outside 2xx.
export class KnowledgeServiceError extends Error {
  constructor(
    readonly status: number,
    readonly body: unknown,
  ) {
    super(serviceMessage(status, body));
  }
}

export const UPLOAD_CANCELLED = 'knowledge_upload_cancelled';
const OBJECT_STORAGE_BASE = '/api/object-storage/v1';
const PART_BYTES = 5 * 1024 * 1024;

function serviceMessage(status: number, body: unknown): string {
  const message = body && typeof body === 'object' ? (body as { message?: unknown }).message : undefined;
  return typeof message === 'string' && message ? `${message} (HTTP ${status})` : `HTTP ${status}`;
}

function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export function isCancelled(error: unknown): boolean {
  return errorText(error) === UPLOAD_CANCELLED;
}

// An id for one upload, as the native registry accepts it.
export function newOperationId(): string {
  const random = Array.from(crypto.getRandomValues(new Uint8Array(12)), (byte) => byte.toString(16).padStart(2, '0')).join('');
  return `kb-upload-${random}`;
}

export function partsOf(bytes: Uint8Array, partBytes = PART_BYTES): Uint8Array[] {
  if (bytes.length === 0) return [bytes];
  const parts: Uint8Array[] = [];
  for (let offset = 0; offset < bytes.length; offset += partBytes) parts.push(bytes.subarray(offset, offset + partBytes));
  return parts;
}

export function createKnowledgeClient(session: KnowledgeSession, invoke: Invoke) {
  const authorization = `Bearer ${session.token.trim()}`;

  async function checked(answer: Promise<unknown>): Promise<unknown> {
    const { status, body } = (await answer) as JsonAnswer;
    if (status < 200 || status > 299) throw new KnowledgeServiceError(status, body);
    return body;
  }

  const json = (method: string, path: string, jsonBody?: unknown) =>
    checked(invoke('knowledge_stowra_json_request', { gatewayBase: session.gatewayBase, path, method, authorization, jsonBody: jsonBody ?? null }));

  const storage = (method: string, path: string, operationId: string, jsonBody?: unknown) =>
    checked(invoke('knowledge_object_storage_request', {
      gatewayBase: session.gatewayBase, path, method, authorization, jsonBody: jsonBody ?? null, operationId,
    }));

  return {
    async spaces(): Promise<Space[]> {
      const body = (await json('GET', '/api/stowra/document-spaces')) as { spaces?: Space[] };
      return body?.spaces ?? [];
    },

    async namespaces(): Promise<Namespace[]> {
      const body = (await json('GET', '/api/stowra/document-browser/bootstrap')) as { namespaces?: Namespace[] };
      return body?.namespaces ?? [];
    },

    async children(namespaceId: string, folderId: string): Promise<Entry[]> {
      const path = `/api/stowra/document-namespaces/${encodeURIComponent(namespaceId)}/folders/${encodeURIComponent(folderId)}/children`;
      const body = (await json('GET', path)) as { entries?: Entry[] };
      return body?.entries ?? [];
    },

    // Opens a batch for the file, uploads its parts to signed URLs and
    // finalises it. Every request carries the operation id, so cancel()
    // stops whichever is running; the operation is ended whatever happens.
    async upload(file: UploadFile, target: UploadTarget, operationId: string, progress: (done: number) => void = () => {}): Promise<unknown> {
      await invoke('knowledge_upload_operation_begin', { operationId });
      try {
        const batch = (await json('POST', '/api/stowra/document-upload-batches', {
          namespaceId: target.namespaceId, folderId: target.folderId, items: [{ name: file.name, size: file.bytes.length }],
        })) as { batchId: string; items: { itemId: string }[] };
        const itemPath = `/api/stowra/document-upload-batches/${batch.batchId}/items/${batch.items[0].itemId}`;
        const upload = (await json('POST', `${itemPath}/upload-sessions`, { partBytes: PART_BYTES })) as { sessionId: string };
        const sessionPath = `${OBJECT_STORAGE_BASE}/upload-sessions/${encodeURIComponent(upload.sessionId)}`;
        const parts = partsOf(file.bytes);
        let sent = 0;
        for (const [index, part] of parts.entries()) {
          const number = index + 1;
          const signed = (await storage('POST', `${sessionPath}/parts/${number}/sign`, operationId)) as {
            url: string;
            headers?: Record<string, string>;
          };
          const answer = (await invoke('knowledge_oss_upload_part', {
            signedUrl: signed.url, method: 'PUT', headers: signed.headers ?? {}, binaryBody: Array.from(part), operationId,
          })) as { status: number; etag: string | null; body: string };
          if (answer.status < 200 || answer.status > 299) throw new KnowledgeServiceError(answer.status, { message: answer.body });
          await storage('PUT', `${sessionPath}/parts/${number}/receipt`, operationId, { etag: answer.etag, size: part.length });
          sent += part.length;
          progress(sent);
        }
        await storage('POST', `${sessionPath}/seal`, operationId);
        return await json('PUT', `${itemPath}/finalization`, { sessionId: upload.sessionId });
      } finally {
        await invoke('knowledge_upload_operation_end', { operationId }).catch(() => undefined);
      }
    },

    cancel(operationId: string): Promise<unknown> {
      return invoke('knowledge_upload_operation_cancel', { operationId });
    },

    download(documentId: string, destinationPath: string): Promise<unknown> {
      return invoke('knowledge_stowra_download_to_file', {
        gatewayBase: session.gatewayBase, path: `/api/stowra/documents/${encodeURIComponent(documentId)}/content`, method: 'GET',
        authorization, destinationPath,
      });
    },
  };
}

export type KnowledgeClient = ReturnType<typeof createKnowledgeClient>;
