// Local authoring through the native broker: a local template built into a
// managed version 2 package, and the edited document with the attachments
// the user chose checked by the Gateway core, the native side reporting the
// package it built for it. Attachments come from the native picker, whose
// paths the page grants itself to read, since the native side reads only
// what the page may.
import type { ExistingLocalCopy } from './localTemplates';

type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

export interface ManagedTemplatePackage {
  managedPackageRef: string;
  formatVersion: number;
  packageDigest: string;
  dependencyManifestDigest: string;
  fileCount: number;
  extractedBytes: number;
}

export interface CandidateAttachment {
  // "attachments/<file name>" inside the package.
  path: string;
  sourcePath: string;
  expectedSha256: string | null;
}

export interface TemplateAuthoringCandidate {
  templateInstanceId: string;
  templateMarkdown: string;
  templateFilename: 'TEMPLATE.md' | 'WORKFLOW.md' | null;
  dependencies: unknown[];
  attachments: CandidateAttachment[];
}

// The Gateway core's answer to the candidate's digest, with the sizes of the
// package the native side built from it.
export interface CandidateValidation {
  fileCount: number;
  extractedBytes: number;
  compressedBytes: number;
  [key: string]: unknown;
}

export interface TemplateAuthoringClient {
  prepareLocal(templateId: string): Promise<ManagedTemplatePackage>;
  validate(copy: ExistingLocalCopy, candidate: TemplateAuthoringCandidate): Promise<CandidateValidation>;
  // The picked paths, each granted for reading; empty when the user cancelled.
  pickAttachments(language: string): Promise<string[]>;
}

export function createTemplateAuthoringClient(direct: Invoke): TemplateAuthoringClient {
  return {
    async prepareLocal(sourceTemplateId) {
      return (await direct('template_package_broker_prepare_local_v2', { sourceTemplateId })) as ManagedTemplatePackage;
    },
    async validate(copy, candidate) {
      return (await direct('template_package_broker_prepare_local_v2', {
        sourceTemplateId: copy.templateId,
        sourceTemplateInstanceId: copy.templateInstanceId,
        candidate,
      })) as CandidateValidation;
    },
    async pickAttachments(language) {
      const answer = await direct('pick_native_files', { language, multiple: true });
      const paths = Array.isArray(answer) ? answer.filter((path): path is string => typeof path === 'string' && path !== '') : [];
      if (paths.length > 0) await direct('renderer_fs_allow_paths', { items: paths.map((path) => ({ path })) });
      return paths;
    },
  };
}

function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

// A picked file under "attachments/" by its name; a later file of the same
// name (in any Unicode composition) takes the earlier one's place, since the
// native side refuses a package path given twice.
export function addAttachments(list: CandidateAttachment[], sourcePaths: string[]): CandidateAttachment[] {
  let next = list;
  for (const sourcePath of sourcePaths) {
    const path = `attachments/${baseName(sourcePath)}`;
    const same = path.normalize('NFC');
    next = [...next.filter((attachment) => attachment.path.normalize('NFC') !== same), { path, sourcePath, expectedSha256: null }];
  }
  return next;
}

// The edited document as the candidate the native side checks: the copy's
// instance, its main file's name and its manifest's dependencies as they are.
export function candidateOf(copy: ExistingLocalCopy, markdown: string, attachments: CandidateAttachment[]): TemplateAuthoringCandidate {
  const file = baseName(copy.filePath);
  const list = (copy.dependencyManifest as { dependencies?: unknown } | null)?.dependencies;
  return {
    templateInstanceId: copy.templateInstanceId,
    templateMarkdown: markdown,
    templateFilename: file === 'TEMPLATE.md' || file === 'WORKFLOW.md' ? file : null,
    dependencies: Array.isArray(list) ? list : [],
    attachments,
  };
}
