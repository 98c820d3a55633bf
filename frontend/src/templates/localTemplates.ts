// The templates of the local store through the native template broker: an
// import picked in the native dialog and committed once the user agreed, the
// copy a template id names and its changes since import, a dependency's files
// read window by window, the guarded save of the main document and the
// recovery of an interrupted authoring transaction.
type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

export type ImportState = 'prepared' | 'staging' | 'ready' | 'committed' | 'cancelled' | 'failed';
export type ImportPhase = 'checking' | 'awaiting_confirmation' | 'saving' | 'completed';
export const IMPORT_PHASES: readonly ImportPhase[] = ['checking', 'awaiting_confirmation', 'saving', 'completed'];

export interface ImportOperation {
  schemaVersion: number;
  operationId: string;
  templateId: string;
  templateInstanceId: string;
  identityKey: string;
  state: ImportState;
  acknowledged: boolean;
  title: string | null;
  importedAt: number | null;
  importOrdinal: number | null;
  archiveSha256: string | null;
  baselineDigest: string | null;
  errorCode: string | null;
  createdAt: number;
}

export interface ImportReceipt {
  operationId: string;
  templateId: string;
  templateInstanceId: string;
  importedAt: number;
  importOrdinal: number;
  baselineDigest: string;
}

export interface ImportProgress {
  operationId: string;
  phase: ImportPhase;
}

export interface PackageFile {
  path: string;
  size?: number;
  sha256?: string;
}

export interface ExistingLocalCopy {
  state: 'complete' | 'reinstallable' | 'blocked';
  copyOrigin: 'authored' | 'imported' | 'installed';
  templateId: string;
  templateInstanceId: string;
  filePath: string;
  templateMarkdown: string;
  dependencyManifest: unknown;
  metadata: unknown;
  treeDigest: string | null;
  modifiedAt: number | null;
  packageUnmodified: boolean | null;
  verifiedDependencyContentDigest: string | null;
  files: PackageFile[] | null;
  installedFiles: PackageFile[] | null;
  verifiedImportArtifactPaths: string[] | null;
  packageDependencyBaselineDigest: string | null;
  localDependencyContentDigest: string | null;
  localDependencyBaselineDigest: string | null;
  localDependencySubmittedDigest: string | null;
  localDependencySubmittedVersionId: string | null;
}

export interface BaselineComparison {
  templateInstanceId: string;
  baselineDigest: string;
  initialTemplateMarkdown: string | null;
  initialWorkflowMarkdown: string | null;
  currentTemplateMarkdown: string | null;
  currentWorkflowMarkdown: string | null;
  initialDependencyManifest: unknown;
  changedFiles: string[];
  addedFiles: string[];
  deletedFiles: string[];
}

export interface PreviewFile {
  path: string;
  entry: string | null;
  size: number;
}

export interface Preview {
  packageDigest: string;
  files: PreviewFile[];
  text: string | null;
  nextOffset: number;
  totalBytes: number;
}

export interface PreviewRequest {
  templateId: string;
  dependencyId: string;
  packageDigest?: string;
  path?: string;
  entry?: string | null;
  offset?: number;
}

export interface Dependency {
  id: string;
  kind: string;
  name: string;
}

export const PREVIEW_CHANGED = 'template.preview.changed';
export const PREVIEW_BINARY = 'template.preview.binary';
export const AUTHORING_RECOVERY_REQUIRED = 'template.package.authoring_recovery_required';
export const TRANSACTION_FILE = '.template-authoring-transaction.json';

// The native refusal of any identity-bound command while nobody is signed in.
export const IDENTITY_NOT_READY = /^Current identity is not ready/;

export function errorCode(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function parentOf(path: string): string {
  const cut = path.lastIndexOf('/');
  return cut > 0 ? path.slice(0, cut) : '/';
}

// The dependencies a copy's manifest lists, in its order; records without a
// text id are left out, the native side refuses them anyway.
export function dependenciesOf(manifest: unknown): Dependency[] {
  const list = (manifest as { dependencies?: unknown } | null)?.dependencies;
  if (!Array.isArray(list)) return [];
  return list.flatMap((record) => {
    const entry = (record ?? {}) as Record<string, unknown>;
    if (typeof entry.id !== 'string') return [];
    const kind = typeof entry.kind === 'string' ? entry.kind : '';
    const display = (entry.display_metadata ?? {}) as Record<string, unknown>;
    const name = [entry.name, entry.display_name, display.name].find((value): value is string => typeof value === 'string' && !!value);
    return [{ id: entry.id, kind, name: name ?? entry.id }];
  });
}

// The copy's files under `prefix`, each as its absolute path beside the main
// document and its bare digest.
export function filePairs(copy: ExistingLocalCopy, prefix: string): Array<[string, string]> {
  const directory = parentOf(copy.filePath);
  return (copy.files ?? [])
    .filter((file) => file.path.startsWith(prefix) && typeof file.sha256 === 'string')
    .map((file) => [`${directory}/${file.path}`, file.sha256!.replace(/^sha256:/, '')]);
}

// The attachments a save carries.
export function attachmentPairs(copy: ExistingLocalCopy): Array<[string, string]> {
  return filePairs(copy, 'attachments/');
}

// The title a copy shows: its metadata's, else the front matter's, else its id.
export function titleOf(copy: ExistingLocalCopy): string {
  const metadata = (copy.metadata ?? {}) as Record<string, unknown>;
  if (typeof metadata.title === 'string' && metadata.title) return metadata.title;
  const front = /^---\r?\n([\s\S]*?)\r?\n---/.exec(copy.templateMarkdown ?? '');
  const line = front?.[1].split(/\r?\n/).find((row) => /^title\s*:/.test(row));
  const title = line?.replace(/^title\s*:\s*/, '').replace(/^["']|["']$/g, '').trim();
  return title || copy.templateId;
}

// One pending maintenance operation as the native list answers it.
export interface PendingMaintenance {
  operationId: string;
  templateId: string;
  templateInstanceId: string;
  operation: 'delete' | 'install';
  phase: 'requested' | 'active' | 'mutating' | 'settled' | 'core_pending';
  recoverable: boolean;
  running: boolean;
}

export interface PendingMaintenanceList {
  identityRevision: number;
  operations: PendingMaintenance[];
}

export interface MaintenanceReceipt {
  status: 'recovered';
  operation: 'delete' | 'install';
  requiresReinstall: boolean;
}

export const MAINTENANCE_SETTLED = 'template-maintenance-settled';

export interface LocalTemplateClient {
  beginImport(): Promise<ImportOperation | null>;
  commitImport(operationId: string): Promise<ImportReceipt>;
  // A declined import is cancelled, so its copy of the archive does not stay.
  cancelImport(operationId: string): Promise<ImportOperation>;
  acknowledgeImport(operationId: string): Promise<ImportOperation>;
  inspect(templateId: string): Promise<ExistingLocalCopy | null>;
  compare(templateId: string): Promise<BaselineComparison>;
  preview(request: PreviewRequest): Promise<Preview>;
  // Answers the backup path of the previous text.
  save(copy: ExistingLocalCopy, expected: string, content: string): Promise<string>;
  // `directory`: the template's own directory, which holds the transaction file.
  recoverAuthoring(templateId: string, directory: string): Promise<void>;
  // The template ids under the templates root, hidden entries left out; none
  // while the root does not exist.
  listIds(templatesRoot: string): Promise<string[]>;
  // `entryFile`: the TEMPLATE.md or WORKFLOW.md path the details show.
  deleteTemplate(templateId: string, entryFile: string): Promise<void>;
  listPendingMaintenance(): Promise<PendingMaintenanceList>;
  // `identityRevision`: the revision of the list the entry was shown in.
  retryMaintenance(entry: PendingMaintenance, identityRevision: number): Promise<MaintenanceReceipt>;
}

export function createLocalTemplateClient(direct: Invoke): LocalTemplateClient {
  return {
    async beginImport() {
      return (await direct('template_package_broker_begin_import', {})) as ImportOperation | null;
    },
    async commitImport(operationId) {
      return (await direct('template_package_broker_commit_import', { operationId })) as ImportReceipt;
    },
    async cancelImport(operationId) {
      return (await direct('template_package_broker_cancel_import', { operationId })) as ImportOperation;
    },
    async acknowledgeImport(operationId) {
      return (await direct('template_package_broker_acknowledge_import', { operationId })) as ImportOperation;
    },
    async inspect(templateId) {
      return (await direct('template_package_broker_inspect_local_copy', { templateId, allowAuthored: true })) as ExistingLocalCopy | null;
    },
    async compare(templateId) {
      return (await direct('template_package_broker_compare_import', { templateId })) as BaselineComparison;
    },
    async preview({ templateId, dependencyId, packageDigest, path, entry, offset }) {
      const args: Record<string, unknown> = { templateId, dependencyId };
      if (packageDigest) args.packageDigest = packageDigest;
      if (path) args.path = path;
      if (path && entry) args.entry = entry;
      if (offset) args.offset = offset;
      return (await direct('template_package_broker_preview_dependency', args)) as Preview;
    },
    async save(copy, expected, content) {
      return (await direct('template_commit_update', {
        path: copy.filePath,
        expected,
        content,
        dependencies: attachmentPairs(copy),
      })) as string;
    },
    async recoverAuthoring(templateId, directory) {
      await direct('template_package_broker_recover_authoring', { templateId, existingFilePath: `${directory}/${TRANSACTION_FILE}` });
    },
    async deleteTemplate(templateId, entryFile) {
      await direct('template_package_broker_delete_v2', { templateId, existingFilePath: entryFile });
    },
    async listPendingMaintenance() {
      return (await direct('template_package_broker_list_pending_maintenance', {})) as PendingMaintenanceList;
    },
    async retryMaintenance(entry, identityRevision) {
      return (await direct('template_package_broker_retry_maintenance', {
        operationId: entry.operationId,
        templateId: entry.templateId,
        templateInstanceId: entry.templateInstanceId,
        expectedIdentityRevision: identityRevision,
      })) as MaintenanceReceipt;
    },
    async listIds(templatesRoot) {
      let entries: Array<{ name: string; isDirectory: boolean }> | null;
      try {
        entries = (await direct('renderer_fs_read_dir', { path: templatesRoot })) as typeof entries;
      } catch (error) {
        // A new user's root, and often its parent, is made by the first import.
        const exists = await direct('renderer_fs_exists', { path: templatesRoot })
          .catch((failure: unknown) => !errorCode(failure).startsWith('resolve path parent failed'));
        if (exists === false) return [];
        throw error;
      }
      return (entries ?? [])
        .filter((entry) => entry.isDirectory && !entry.name.startsWith('.'))
        .map((entry) => entry.name)
        .sort();
    },
  };
}
