// An enterprise template of the marketplace: the published version its
// document names, the dependencies of that version read from the downloaded
// package, and its install or update into the templates root. The native side
// downloads and checks the package itself; the page only names the version it
// showed the user and, for an update, the local copy it showed.
import type { MessageKey } from '../i18n/messages';
import { filePairs, IDENTITY_NOT_READY, type ExistingLocalCopy } from './localTemplates';
import type { Service, TemplateDetails } from './templateClient';

type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

// The version the service publishes, as its template document tells it.
export interface PublishedTemplate {
  templateId: string;
  versionId: string;
  companyId: string;
  contentHash: string;
  path: string;
  sha256: string;
  packageDigest: string;
  dependencyManifestDigest: string;
}

export interface InstalledTemplate {
  templateId: string;
  templateInstanceId: string;
  filePath: string;
  templateMarkdown: string;
  dependencyManifest: unknown;
}

export const CONNECTOR_CONFIRMATION_REQUIRED = 'template.package.connector_confirmation_required';

const filled = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';

// Null when the document names no complete package, or a version that is not
// published: such a template is shown but cannot be installed.
export function publishedTemplateOf(details: TemplateDetails | null): PublishedTemplate | null {
  if (details?.source_state !== undefined && details.source_state !== 'published') return null;
  const blob: Record<string, unknown> = details?.package_blob ?? {};
  const templateId = [details?.template_id, details?.id].find(filled);
  const fields = [details?.version_id, details?.company_id, details?.content_hash, blob.sha256, blob.package_digest,
    blob.dependency_manifest_digest];
  if (!templateId || !fields.every(filled)) return null;
  const [versionId, companyId, contentHash, sha256, packageDigest, dependencyManifestDigest] = fields;
  const path = filled(blob.download_path) ? blob.download_path : `/api/talvo/templates/${encodeURIComponent(templateId)}/package`;
  return { templateId, versionId, companyId, contentHash, path, sha256, packageDigest, dependencyManifestDigest };
}

// The install command's arguments in their order; the local copy's
// expectations only for an update, so the native side replaces exactly the
// copy the page showed.
export function installArguments(service: Service, published: PublishedTemplate, authorUserId: string,
  existing: ExistingLocalCopy | null, allowConnectorConfirmation: boolean): Record<string, unknown> {
  const args: Record<string, unknown> = {
    ...service,
    path: published.path,
    targetTemplateId: published.templateId,
    expectedSha256: published.sha256,
    expectedPackageDigest: published.packageDigest,
    expectedDependencyManifestDigest: published.dependencyManifestDigest,
    localMetadata: {
      authorUserId,
      enterpriseTemplateId: published.templateId,
      enterpriseVersionId: published.versionId,
      enterpriseCompanyId: published.companyId,
      enterpriseContentHash: published.contentHash,
    },
  };
  if (existing) {
    args.existingFilePath = existing.filePath;
    args.expectedTemplateMarkdown = existing.templateMarkdown;
    args.expectedDependencies = filePairs(existing, 'dependencies/');
    if (existing.modifiedAt !== null) args.expectedModifiedAt = existing.modifiedAt;
    if (existing.treeDigest) args.expectedExistingTreeDigest = existing.treeDigest;
  }
  args.allowConnectorConfirmation = allowConnectorConfirmation;
  return args;
}

export interface EnterpriseTemplateClient {
  // The package's "template-dependencies.json", exactly as stored.
  dependencyManifest(service: Service, published: PublishedTemplate): Promise<unknown>;
  install(args: Record<string, unknown>): Promise<InstalledTemplate>;
}

export function createEnterpriseTemplateClient(direct: Invoke): EnterpriseTemplateClient {
  return {
    dependencyManifest(service, published) {
      return direct('nemora_talvo_template_dependency_manifest', {
        ...service,
        path: published.path,
        expectedSha256: published.sha256,
        expectedDependencyManifestDigest: published.dependencyManifestDigest,
      });
    },
    async install(args) {
      return (await direct('nemora_talvo_template_package_install_v2', args)) as InstalledTemplate;
    },
  };
}

// Clear words for what stops a preview or an install; other codes are shown
// as they are.
const INSTALL_ERRORS: Array<[RegExp, MessageKey]> = [
  [IDENTITY_NOT_READY, 'templates.enterprise.signedOut'],
  [/^template\.package\.identity_changed/, 'templates.enterprise.identityChanged'],
  [/^template\.package\.authorization_changed/, 'templates.enterprise.authorizationChanged'],
  [/^template\.package\.revalidation_invalid/, 'templates.enterprise.notPublished'],
  [/^template\.package\.(digest_mismatch|invalid_zip|manifest_invalid|preview_failed)/, 'templates.enterprise.invalidPackage'],
  [/^template\.package\.total_size_exceeded/, 'templates.enterprise.tooLarge'],
  [/^template\.package\.install_conflict/, 'templates.enterprise.localChanged'],
  [/^template\.package\.path_invalid/, 'templates.enterprise.pathInvalid'],
  [/^template\.package\.connector_admission_failed:/, 'templates.enterprise.connectorRefused'],
  [/^template\.package\.cancelled/, 'templates.enterprise.cancelled'],
  [/^template\.package\.maintenance_active/, 'templates.maintenance.busy'],
  [/^template\.package\.maintenance_recovery_required/, 'templates.maintenance.recoveryRequired'],
  [/^agent-core\.template_lifecycle\.task_occupied/, 'templates.maintenance.occupied'],
];

export function installErrorKey(code: string): MessageKey | null {
  return INSTALL_ERRORS.find(([pattern]) => pattern.test(code))?.[1] ?? null;
}
