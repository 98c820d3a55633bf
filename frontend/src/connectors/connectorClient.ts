// The connector centre's calls. Connector commands are relayed to the
// Gateway and answer at once (the command id, or null); what the Gateway
// makes of them comes later as a "gateway:frame" event carrying that id, or
// as "gateway:failed" when the Gateway answers with an error frame, so each
// call here waits for its frame. Calls that answer null are matched by their
// command's id prefix.
import { listen, type EventMessage, type Unlisten } from '../bridge/events';

export interface InstanceRef {
  kind: 'binding' | 'readonlySource';
  bindingId?: string;
  readonlySourceId?: string;
}

export interface Connector {
  instanceRef: InstanceRef;
  name: string;
  adapterKind: string;
  adapterSchemaVersion: number;
  enabled: boolean;
  status: string;
  revision: string;
}

export interface CatalogEntry {
  catalogId: string;
  name: string;
}

export interface SharedSpace {
  id: string;
  name: string;
}

// A shared connector; one the company publishes for install also names its
// live package: its digest, file name, release and version number.
export interface SharedResource {
  id: string;
  title: string;
  package_digest?: string;
  file_name?: string;
  release_ref?: string;
  live_version_id?: string;
  version_no?: number;
  download_path?: string;
}

// What the enterprise connector download needs to fetch, check and hand over
// a shared connector's live package.
export interface EnterprisePackage {
  path: string;
  expectedDigest: string;
  fileName: string;
  resourceId: string;
  releaseRef: string;
  installedVersionNo?: number;
}

// A package the native side downloaded and registered with the Gateway.
export interface DownloadedPackage {
  sourceFileRef: string;
  fileName: string;
  byteSize: number;
}

// What the service tells of one shared connector: who may change it, the
// version live now with the revision a new version must name, and a request
// of the user's still waiting for review.
export interface Collaboration {
  resource_id: string;
  role?: string;
  live_version_id?: string;
  revision?: number;
  pending_request?: { id: string; status?: string } | null;
}

export interface Service {
  nemoraAuthBase: string;
  token: string;
}

// A connector built into a publish file: the reference to hand back and the
// digest the Gateway gave the package.
export interface BuiltPackage {
  exportFileRef: string;
  packageDigest: string;
}

// A publication of the service, as the Local tab attaches it to its connector.
export interface Publication {
  resourceId: string;
  releaseRef: string;
  versionNo?: number;
  publicationStatus: 'pending' | 'published';
}

export interface NewVersion {
  resourceId: string;
  baseLiveVersionId: string;
  expectedResourceRevision: number;
  title: string;
  changeLog?: string;
}

type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

interface GatewayFrame {
  type?: string;
  commandId?: string;
  payload?: { ok?: boolean; data?: unknown; error?: { message?: string } };
  error?: { message?: string };
}

interface Waiter {
  matches: (commandId: string) => boolean;
  resolve: (data: unknown) => void;
  reject: (error: Error) => void;
}

export class ConnectorCommandError extends Error {}
// What calls still waiting get when their client closes: nobody is left to tell.
export class ConnectorClientClosed extends Error {}

let NEXT_OPERATION = 0;
export function newClientOperationId(): string {
  NEXT_OPERATION += 1;
  return `connector-op-${Date.now()}-${NEXT_OPERATION}`;
}

// A connector package registered with the Gateway under a source reference.
export interface PackageSelection {
  sourceFileRef: string;
  fileName: string;
}

export interface ImportPreview {
  fileName: string;
  importPlanId: string;
  packageDigest: string;
  operation: string;
}

export interface ConnectorClient {
  list(): Promise<Connector[]>;
  catalog(): Promise<CatalogEntry[]>;
  setEnabled(connector: Connector, enabled: boolean): Promise<void>;
  reconnect(connector: Connector): Promise<void>;
  remove(connector: Connector): Promise<void>;
  authStart(connector: Connector): Promise<void>;
  authCancel(connector: Connector): Promise<void>;
  authRevoke(connector: Connector): Promise<void>;
  // null when the user cancels the picker.
  importPreview(): Promise<ImportPreview | null>;
  // The preview of a package another view has already registered.
  importPreviewOf(selection: PackageSelection): Promise<ImportPreview>;
  importCommit(plan: { importPlanId: string; packageDigest: string; operation: string }): Promise<void>;
  // Builds the connector into a file the user names; null on a cancel.
  exportTo(connector: Connector): Promise<string | null>;
  configUpsert(connector: Connector, mutation: Record<string, unknown>): Promise<{ revision?: string } | null>;
  configImport(connector: Connector, payload: Record<string, unknown>, dryRun: boolean): Promise<{ revision?: string } | null>;
  // Builds into a fresh publish file.
  buildForPublish(connector: Connector): Promise<BuiltPackage>;
  attachPublication(connector: Connector, built: BuiltPackage, publication: Publication): Promise<void>;
  sharedSpaces(service: Service): Promise<SharedSpace[]>;
  sharedResources(service: Service): Promise<SharedResource[]>;
  collaboration(service: Service, resourceIds: string[]): Promise<Collaboration[]>;
  withdrawRequest(service: Service, requestId: string): Promise<unknown>;
  publish(service: Service, exportFileRef: string, spaceId: string, title: string): Promise<unknown>;
  publishVersion(service: Service, exportFileRef: string, version: NewVersion): Promise<unknown>;
  // Downloads a shared connector's package and registers it with the Gateway.
  downloadEnterprise(service: Service, wanted: EnterprisePackage): Promise<DownloadedPackage>;
  close(): void;
}

function adapter(connector: Connector) {
  return {
    instanceRef: connector.instanceRef,
    adapterKind: connector.adapterKind,
    adapterSchemaVersion: connector.adapterSchemaVersion,
  };
}

// The publication a publish or new-version answer of the service names.
// Null when the resource names no live package to install.
export function enterprisePackageOf(resource: SharedResource, details?: Collaboration): EnterprisePackage | null {
  const filled = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';
  const releaseRef = [resource.release_ref, details?.live_version_id, resource.live_version_id].find(filled);
  if (!filled(resource.package_digest) || !releaseRef) return null;
  const versionNo = resource.version_no;
  return {
    path: filled(resource.download_path) ? resource.download_path : `/api/talvo/connectors/${encodeURIComponent(resource.id)}/download`,
    expectedDigest: resource.package_digest,
    fileName: filled(resource.file_name) ? resource.file_name : `${resource.title || resource.id}.orvex-connector`,
    resourceId: resource.id,
    releaseRef,
    ...(Number.isInteger(versionNo) && versionNo! > 0 ? { installedVersionNo: versionNo } : {}),
  };
}

export function publicationOf(answer: unknown, resourceId?: string): Publication | null {
  const data = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>;
  const resource = typeof data.resource_id === 'string' && data.resource_id ? data.resource_id : resourceId;
  if (!resource) return null;
  const versionNo = Number.isInteger(data.version_no) && (data.version_no as number) > 0 ? (data.version_no as number) : undefined;
  const release = [data.release_ref, data.version_id].find((value) => typeof value === 'string' && value) as string | undefined;
  return {
    resourceId: resource,
    releaseRef: release ?? (versionNo ? `${resource}@${versionNo}` : resource),
    versionNo,
    publicationStatus: data.status === 'pending' ? 'pending' : 'published',
  };
}

function frameFailure(frame: GatewayFrame): string | null {
  if (frame.type === 'error') return frame.error?.message ?? 'the Gateway refused the command';
  if (frame.payload?.ok === false) return frame.payload.error?.message ?? 'the Gateway refused the command';
  return null;
}

export function createConnectorClient(invoke: Invoke, direct: Invoke): ConnectorClient {
  const waiters = new Set<Waiter>();
  const answer = (message: EventMessage<{ frame?: GatewayFrame }>) => {
    const frame = message.payload?.frame;
    const commandId = frame?.commandId;
    if (!frame || typeof commandId !== 'string' || frame.type === 'event') return;
    for (const waiter of Array.from(waiters)) {
      if (!waiter.matches(commandId)) continue;
      waiters.delete(waiter);
      const failure = frameFailure(frame);
      if (failure) waiter.reject(new ConnectorCommandError(failure));
      else waiter.resolve(frame.payload?.data ?? null);
      return;
    }
  };
  // Listening starts with the first call and again with the first after a
  // close, so a view that closes its client on unmount can mount it again.
  let listening: Promise<Unlisten[]> | null = null;
  const subscribe = () => {
    listening ??= Promise.all([
      listen<{ frame?: GatewayFrame }>('gateway:frame', answer),
      listen<{ frame?: GatewayFrame }>('gateway:failed', answer),
    ]);
    return listening;
  };

  // The frame of the call; the waiter is in place before the call is made,
  // so an answer that comes quickly is not missed.
  async function relayed(command: string, args: Record<string, unknown>): Promise<unknown> {
    await subscribe();
    let waiter!: Waiter;
    let commandId: string | null = null;
    const prefix = `cmd_desktop_${command}_`;
    const answered = new Promise<unknown>((resolve, reject) => {
      waiter = { matches: (id) => (commandId ? id === commandId : id.startsWith(prefix)), resolve, reject };
      waiters.add(waiter);
    });
    try {
      const answer = await invoke(command, args);
      if (typeof answer === 'string') commandId = answer;
    } catch (error) {
      waiters.delete(waiter);
      throw error;
    }
    return answered;
  }

  // Answers the digest of the package the Gateway wrote.
  async function previewOf(selection: PackageSelection): Promise<ImportPreview> {
    const operation = newClientOperationId();
    const preview = (await relayed('connector_package_import_preview', {
      clientOperationId: operation,
      sourceFileRef: selection.sourceFileRef,
    })) as { importPlanId?: string; packageDigest?: string } | null;
    return {
      fileName: selection.fileName,
      importPlanId: preview?.importPlanId ?? '',
      packageDigest: preview?.packageDigest ?? '',
      operation,
    };
  }

  async function buildInto(connector: Connector, exportFileRef: string): Promise<string> {
    const operation = newClientOperationId();
    const preview = (await relayed('connector_package_build_preview', {
      clientOperationId: operation,
      instanceRef: connector.instanceRef,
      expectedSourceRevision: connector.revision,
    })) as { buildPlanId?: string; expectedSourceRevision?: string } | null;
    const built = (await relayed('connector_package_build_commit', {
      clientOperationId: operation,
      buildPlanId: preview?.buildPlanId ?? '',
      expectedSourceRevision: preview?.expectedSourceRevision ?? connector.revision,
      exportFileRef,
    })) as { packageDigest?: string } | null;
    return built?.packageDigest ?? '';
  }

  const connectorJson = (service: Service, method: 'GET' | 'POST', path: string, body?: unknown) =>
    direct('nemora_talvo_connector_json', { ...service, path, method, ...(body === undefined ? {} : { body }) });
  const items = <T>(data: unknown): T[] => ((data as { items?: T[] } | null)?.items ?? []);

  return {
    async list() {
      const data = (await relayed('connector_list', {})) as { connectors?: Connector[] } | null;
      return data?.connectors ?? [];
    },
    async catalog() {
      const data = (await relayed('connector_catalog_list', {})) as { catalog?: CatalogEntry[] } | null;
      return data?.catalog ?? [];
    },
    async setEnabled(connector, enabled) {
      await relayed('connector_set_enabled', { ...adapter(connector), enabled, expectedRevision: connector.revision });
    },
    async reconnect(connector) {
      await relayed('connector_reconnect', adapter(connector));
    },
    async remove(connector) {
      await relayed('connector_remove', { ...adapter(connector), expectedRevision: connector.revision });
    },
    async authStart(connector) {
      await relayed('connector_auth_start', { ...adapter(connector), activateAfterAuthorization: true });
    },
    async authCancel(connector) {
      await relayed('connector_auth_cancel', adapter(connector));
    },
    async authRevoke(connector) {
      await relayed('connector_auth_revoke', adapter(connector));
    },
    async importPreview() {
      const selection = (await invoke('pick_connector_package_file', {})) as PackageSelection | null;
      return selection ? previewOf(selection) : null;
    },
    importPreviewOf: previewOf,
    async importCommit(plan) {
      await relayed('connector_package_import_commit', {
        clientOperationId: plan.operation,
        importPlanId: plan.importPlanId,
        expectedPackageDigest: plan.packageDigest,
        consent: { accepted: true },
      });
    },
    async exportTo(connector) {
      const selection = (await invoke('pick_connector_package_export_file', {
        suggestedFileName: `${connector.name}.orvex-connector`,
      })) as { exportFileRef: string; fileName: string } | null;
      if (!selection) return null;
      await buildInto(connector, selection.exportFileRef);
      return selection.fileName;
    },
    async configUpsert(connector, mutation) {
      return (await relayed('connector_config_upsert', {
        adapterKind: connector.adapterKind,
        adapterSchemaVersion: connector.adapterSchemaVersion,
        mutation,
      })) as { revision?: string } | null;
    },
    async configImport(connector, payload, dryRun) {
      return (await relayed('connector_config_import', {
        adapterKind: connector.adapterKind,
        adapterSchemaVersion: connector.adapterSchemaVersion,
        payload,
        dryRun,
      })) as { revision?: string } | null;
    },
    async buildForPublish(connector) {
      const selection = (await invoke('prepare_connector_package_publish_file', {
        suggestedFileName: `${connector.name}.orvex-connector`,
      })) as { exportFileRef: string };
      const packageDigest = await buildInto(connector, selection.exportFileRef);
      return { exportFileRef: selection.exportFileRef, packageDigest };
    },
    async attachPublication(connector, built, publication) {
      await relayed('connector_package_publication_attach', {
        clientOperationId: newClientOperationId(),
        instanceRef: connector.instanceRef,
        expectedSourceRevision: connector.revision,
        packageDigest: built.packageDigest,
        resourceId: publication.resourceId,
        releaseRef: publication.releaseRef,
        ...(publication.versionNo ? { installedVersionNo: publication.versionNo } : {}),
        publicationStatus: publication.publicationStatus,
      });
    },
    async sharedSpaces(service) {
      return items<SharedSpace>(await connectorJson(service, 'GET', '/api/talvo/shared-spaces?resource_type=connector'));
    },
    async sharedResources(service) {
      return items<SharedResource>(await connectorJson(service, 'GET', '/api/talvo/shared-resources?resource_type=connector'));
    },
    async collaboration(service, resourceIds) {
      if (resourceIds.length === 0) return [];
      return items<Collaboration>(await connectorJson(service, 'POST',
        '/api/talvo/shared-resources/collaboration:batch-get?resource_type=connector', { resource_ids: resourceIds }));
    },
    withdrawRequest(service, requestId) {
      return connectorJson(service, 'POST', `/api/talvo/shared-resource-requests/${encodeURIComponent(requestId)}/withdrawals`, {});
    },
    publish(service, exportFileRef, spaceId, title) {
      return direct('nemora_talvo_connector_publish_from_export_ref', { ...service, exportFileRef, spaceId, title });
    },
    publishVersion(service, exportFileRef, version) {
      return direct('nemora_talvo_connector_update_from_export_ref', { ...service, exportFileRef, ...version });
    },
    async downloadEnterprise(service, wanted) {
      return (await direct('nemora_talvo_enterprise_connector_package', { ...service, ...wanted })) as DownloadedPackage;
    },
    close() {
      for (const waiter of waiters) waiter.reject(new ConnectorClientClosed('closed'));
      waiters.clear();
      const current = listening;
      listening = null;
      void current?.then((unlistens) => unlistens.forEach((unlisten) => void unlisten()));
    },
  };
}
