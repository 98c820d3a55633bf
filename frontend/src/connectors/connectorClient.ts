// The connector centre's calls. Connector commands are relayed to the
// Gateway and answer at once (the command id, or null); what the Gateway
// makes of them comes later as a "gateway:frame" event carrying that id, so
// each call here waits for its frame. Calls that answer null are matched by
// their command's id prefix.
import { listen, type Unlisten } from '../bridge/events';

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

let NEXT_OPERATION = 0;
export function newClientOperationId(): string {
  NEXT_OPERATION += 1;
  return `connector-op-${Date.now()}-${NEXT_OPERATION}`;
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
  importPreview(): Promise<{ fileName: string; importPlanId: string; packageDigest: string; operation: string } | null>;
  importCommit(plan: { importPlanId: string; packageDigest: string; operation: string }): Promise<void>;
  // Builds the connector into a file the user names; null on a cancel.
  exportTo(connector: Connector): Promise<string | null>;
  // Builds into a fresh publish file and answers its export reference.
  buildForPublish(connector: Connector): Promise<string>;
  sharedSpaces(service: { nemoraAuthBase: string; token: string }): Promise<SharedSpace[]>;
  publish(service: { nemoraAuthBase: string; token: string }, exportFileRef: string, spaceId: string, title: string): Promise<unknown>;
  close(): void;
}

function adapter(connector: Connector) {
  return {
    instanceRef: connector.instanceRef,
    adapterKind: connector.adapterKind,
    adapterSchemaVersion: connector.adapterSchemaVersion,
  };
}

function frameFailure(frame: GatewayFrame): string | null {
  if (frame.type === 'error') return frame.error?.message ?? 'the Gateway refused the command';
  if (frame.payload?.ok === false) return frame.payload.error?.message ?? 'the Gateway refused the command';
  return null;
}

export function createConnectorClient(invoke: Invoke, direct: Invoke): ConnectorClient {
  const waiters = new Set<Waiter>();
  let stop: Unlisten | null = null;
  let closed = false;
  const subscribed = listen<{ frame?: GatewayFrame }>('gateway:frame', (message) => {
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
  }).then((unlisten) => {
    if (closed) void unlisten();
    else stop = unlisten;
  });

  // The frame of the call; the waiter is in place before the call is made,
  // so an answer that comes quickly is not missed.
  async function relayed(command: string, args: Record<string, unknown>): Promise<unknown> {
    await subscribed;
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

  async function buildInto(connector: Connector, exportFileRef: string): Promise<void> {
    const operation = newClientOperationId();
    const preview = (await relayed('connector_package_build_preview', {
      clientOperationId: operation,
      instanceRef: connector.instanceRef,
      expectedSourceRevision: connector.revision,
    })) as { buildPlanId?: string; expectedSourceRevision?: string } | null;
    await relayed('connector_package_build_commit', {
      clientOperationId: operation,
      buildPlanId: preview?.buildPlanId ?? '',
      expectedSourceRevision: preview?.expectedSourceRevision ?? connector.revision,
      exportFileRef,
    });
  }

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
      const selection = (await invoke('pick_connector_package_file', {})) as { sourceFileRef: string; fileName: string } | null;
      if (!selection) return null;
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
    },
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
    async buildForPublish(connector) {
      const selection = (await invoke('prepare_connector_package_publish_file', {
        suggestedFileName: `${connector.name}.orvex-connector`,
      })) as { exportFileRef: string };
      await buildInto(connector, selection.exportFileRef);
      return selection.exportFileRef;
    },
    async sharedSpaces(service) {
      const data = (await direct('nemora_talvo_connector_json', {
        ...service,
        path: '/api/talvo/shared-spaces?resource_type=connector',
        method: 'GET',
      })) as { items?: SharedSpace[] } | null;
      return data?.items ?? [];
    },
    publish(service, exportFileRef, spaceId, title) {
      return direct('nemora_talvo_connector_publish_from_export_ref', { ...service, exportFileRef, spaceId, title });
    },
    close() {
      closed = true;
      for (const waiter of waiters) waiter.reject(new ConnectorCommandError('closed'));
      waiters.clear();
      void stop?.();
    },
  };
}
