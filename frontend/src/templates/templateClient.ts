// The template space's calls to the usage service, all through the native
// template proxies: the marketplace catalogue, template documents and shared
// spaces as JSON, icons as bytes, and publishing a template file, or a package
// the native side prepared, as an upload session filled chunk by chunk under
// one upload operation, which the user can cancel while a chunk is on its way.
type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

export interface Service {
  nemoraAuthBase: string;
  token: string;
}

export interface MarketplaceTemplate {
  id: string;
  name: string;
  summary?: string;
  icon?: string;
}

export interface TemplateDetails {
  id: string;
  name: string;
  markdown?: string;
  summary?: string;
  // An enterprise template's published version, in the service's words.
  template_id?: string;
  version_id?: string;
  company_id?: string;
  content_hash?: string;
  source_state?: string;
  package_blob?: { sha256?: string; package_digest?: string; dependency_manifest_digest?: string; download_path?: string };
}

export interface TemplateSpace {
  id: string;
  name: string;
}

export interface PublishProgress {
  sentBytes: number;
  totalBytes: number;
  chunk: number;
  chunks: number;
}

// A package prepared for publishing: the native side reads its chunks.
export interface PreparedPackage {
  uploadRef: string;
  sizeBytes: number;
}

export interface PublishRequest {
  name: string;
  summary: string;
  spaceId: string;
  fileName: string;
  // Either the file's bytes, held by the page, or a prepared package.
  bytes?: Uint8Array;
  prepared?: PreparedPackage;
}

// The service takes at most 8 MiB a request; smaller chunks keep the page's
// number arrays small and the progress moving. A prepared package's bytes
// never pass through the page, so its chunks take the service's whole limit.
export const CHUNK_BYTES = 1024 * 1024;
export const PACKAGE_CHUNK_BYTES = 8 * 1024 * 1024;
export const PUBLISH_CANCELLED = 'template_publish_cancelled';

const SESSIONS = '/api/talvo/template-asset-upload-sessions';

let NEXT_OPERATION = 0;
// 16..160 ASCII letters, digits or "-", as the native registry wants.
export function newUploadOperationId(): string {
  NEXT_OPERATION += 1;
  const random = Math.floor(Math.random() * 0x100000000).toString(16).padStart(8, '0');
  return `template-publish-${Date.now()}-${NEXT_OPERATION}-${random}`;
}

function listOf<T>(answer: unknown, key: string): T[] {
  if (Array.isArray(answer)) return answer as T[];
  const record = (answer ?? {}) as Record<string, unknown>;
  const list = record[key] ?? record.items;
  return Array.isArray(list) ? (list as T[]) : [];
}

// A "data:" address for an image answered as a list of byte values.
export function imageAddress(bytes: unknown, type = 'image/png'): string | null {
  if (!Array.isArray(bytes) || bytes.length === 0) return null;
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...(bytes.slice(i, i + 0x8000) as number[]));
  return `data:${type};base64,${btoa(text)}`;
}

export interface TemplateClient {
  marketplace(service: Service): Promise<MarketplaceTemplate[]>;
  details(service: Service, id: string): Promise<TemplateDetails | null>;
  icon(service: Service, path: string): Promise<string | null>;
  spaces(service: Service): Promise<TemplateSpace[]>;
  // Starts a publication; `done` settles with the new template's answer, or
  // rejects with PUBLISH_CANCELLED once `cancel` has stopped it.
  publish(service: Service, request: PublishRequest, progress: (step: PublishProgress) => void): {
    operationId: string;
    done: Promise<unknown>;
    cancel(): Promise<void>;
  };
}

export function createTemplateClient(direct: Invoke, chunkBytes = CHUNK_BYTES, packageChunkBytes = PACKAGE_CHUNK_BYTES): TemplateClient {
  const json = (service: Service, method: string, path: string, body?: unknown) =>
    direct('nemora_talvo_template_json', { ...service, method, path, ...(body === undefined ? {} : { body }) });

  async function upload(service: Service, request: PublishRequest, operationId: string, cancelled: () => boolean,
    progress: (step: PublishProgress) => void): Promise<unknown> {
    const { prepared } = request;
    const bytes = request.bytes ?? new Uint8Array();
    const total = prepared ? prepared.sizeBytes : bytes.length;
    const size = prepared ? packageChunkBytes : chunkBytes;
    const chunks = Math.max(1, Math.ceil(total / size));
    const session = (await json(service, 'POST', SESSIONS, {
      file_name: request.fileName,
      size: total,
      chunk_size: size,
      chunk_count: chunks,
    })) as { id?: string } | null;
    if (!session?.id) throw new Error('the service opened no upload session');
    const sessionPath = `${SESSIONS}/${encodeURIComponent(session.id)}`;
    progress({ sentBytes: 0, totalBytes: total, chunk: 0, chunks });
    for (let index = 0; index < chunks; index++) {
      if (cancelled()) throw PUBLISH_CANCELLED;
      const offset = index * size;
      const end = Math.min(total, offset + size);
      const path = `${sessionPath}/chunks/${index}`;
      if (prepared) {
        await direct('nemora_talvo_template_package_chunk', {
          ...service, path, uploadRef: prepared.uploadRef, offset, length: end - offset, operationId,
        });
      } else {
        await direct('nemora_talvo_template_chunk', { ...service, path, bytes: Array.from(bytes.subarray(offset, end)), operationId });
      }
      progress({ sentBytes: end, totalBytes: total, chunk: index + 1, chunks });
    }
    if (cancelled()) throw PUBLISH_CANCELLED;
    await json(service, 'POST', `${sessionPath}/complete`, {});
    return json(service, 'POST', '/api/talvo/templates', {
      name: request.name,
      summary: request.summary,
      space_id: request.spaceId,
      upload_session_id: session.id,
    });
  }

  return {
    async marketplace(service) {
      return listOf<MarketplaceTemplate>(await direct('nemora_talvo_template_marketplace', { ...service }), 'templates');
    },
    async details(service, id) {
      return (await json(service, 'GET', `/api/talvo/templates/${encodeURIComponent(id)}`)) as TemplateDetails | null;
    },
    async icon(service, path) {
      return imageAddress(await direct('nemora_talvo_template_bytes', { ...service, path }));
    },
    async spaces(service) {
      return listOf<TemplateSpace>(await json(service, 'GET', '/api/talvo/shared-spaces?resource_type=template'), 'spaces');
    },
    publish(service, request, progress) {
      const operationId = newUploadOperationId();
      let stopped = false;
      const done = (async () => {
        await direct('nemora_talvo_template_upload_begin', { operationId });
        try {
          return await upload(service, request, operationId, () => stopped, progress);
        } catch (error) {
          throw stopped || error === PUBLISH_CANCELLED ? PUBLISH_CANCELLED : error;
        } finally {
          await direct('nemora_talvo_template_upload_end', { operationId }).catch(() => undefined);
        }
      })();
      return {
        operationId,
        done,
        async cancel() {
          stopped = true;
          await direct('nemora_talvo_template_upload_cancel', { operationId });
        },
      };
    },
  };
}
