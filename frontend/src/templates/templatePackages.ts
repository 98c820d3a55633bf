// A local template handed on as a version 2 package: exported to a file the
// user picks in the native save dialog, or prepared for publishing, after
// which the upload reads the package chunk by chunk on the native side.
type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

export interface ExportedTemplatePackage {
  targetPath: string;
  packageDigest: string;
  // Larger than the 100 MiB an import accepts: it cannot be imported again.
  overImportLimit: boolean;
}

export interface PreparedTemplatePackageUpload {
  uploadRef: string;
  fileName: string;
  sizeBytes: number;
  sha256: string;
  packageDigest: string;
  dependencyManifestDigest: string;
}

export interface TemplatePackageClient {
  // Null when the user cancels the save dialog.
  exportPackage(templateId: string, suggestedFileName: string): Promise<ExportedTemplatePackage | null>;
  // Null when the template has no dependencies manifest to publish with.
  preparePublish(templateId: string): Promise<PreparedTemplatePackageUpload | null>;
}

export function createTemplatePackageClient(direct: Invoke): TemplatePackageClient {
  return {
    async exportPackage(sourceTemplateId, suggestedFileName) {
      return (await direct('template_package_broker_export_v2', { sourceTemplateId, suggestedFileName })) as ExportedTemplatePackage | null;
    },
    async preparePublish(sourceTemplateId) {
      return (await direct('template_package_broker_prepare_publish_v2', { sourceTemplateId })) as PreparedTemplatePackageUpload | null;
    },
  };
}

export interface ExportFailure {
  step: string;
  installed: boolean;
  cause: string;
  // Present when the previous file could not be put back.
  backupPath: string | null;
  // Present when the half-written copy beside the destination stayed.
  partialPath: string | null;
}

interface Cause {
  kind?: unknown;
  message?: unknown;
}

function causeText(cause: Cause | undefined): string {
  if (!cause) return '';
  return typeof cause.message === 'string' && cause.message ? cause.message : String(cause.kind ?? '');
}

// The installer's account of a failed export: "template.package.stage_failed:"
// followed by a JSON object; anything else is no export failure.
export function exportFailure(code: string): ExportFailure | null {
  const prefix = 'template.package.stage_failed:';
  if (!code.startsWith(prefix)) return null;
  let details: Record<string, unknown>;
  try {
    details = JSON.parse(code.slice(prefix.length)) as Record<string, unknown>;
  } catch {
    return null;
  }
  if (!details || typeof details !== 'object' || typeof details.step !== 'string') return null;
  const recovery = details.recovery as { backupPath?: unknown } | undefined;
  const cleanup = details.cleanup as { partialPath?: unknown } | undefined;
  const left = typeof details.backupPath === 'string' ? details.backupPath : recovery?.backupPath;
  return {
    step: details.step,
    installed: details.installed === true,
    cause: causeText(details.cause as Cause | undefined),
    backupPath: typeof left === 'string' ? left : null,
    partialPath: typeof cleanup?.partialPath === 'string' ? cleanup.partialPath : null,
  };
}
