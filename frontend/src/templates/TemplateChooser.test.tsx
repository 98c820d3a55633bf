import { describe, expect, it } from 'vitest';
import { installMockBridge } from '../test/mock-bridge';
import { click, renderElement, settle } from '../test/render-app';
import { signInForTest } from '../test/signed-in';
import { activeTemplate } from './activeTemplates';
import { TemplateChooser } from './TemplateChooser';
import { ROOT, startEachTestOnACleanPage } from './testing';

startEachTestOnACleanPage();

const copy = (templateId: string, file: string, title: string) => ({
  state: 'complete', copyOrigin: 'imported', templateId, templateInstanceId: `tinst_${templateId}`, filePath: `${ROOT}/${templateId}/${file}`,
  templateMarkdown: `---\ntitle: ${title}\n---\nbody`, dependencyManifest: null, metadata: null, treeDigest: null, modifiedAt: null,
  packageUnmodified: false, verifiedDependencyContentDigest: null, files: null, installedFiles: null, verifiedImportArtifactPaths: null,
  packageDependencyBaselineDigest: null, localDependencyContentDigest: null, localDependencyBaselineDigest: null,
  localDependencySubmittedDigest: null, localDependencySubmittedVersionId: null,
});

describe('the composer\'s template', () => {
  it('lists the signed-in member\'s local templates and keeps the one chosen for the conversation', async () => {
    await signInForTest();
    installMockBridge({
      get_log_paths: () => ({ appHome: '/home/u/.orvex-enterprise' }),
      renderer_fs_read_dir: () => [{ name: 'weekly', path: `${ROOT}/weekly`, isDirectory: true }, { name: 'release', path: `${ROOT}/release`, isDirectory: true }],
      template_package_broker_inspect_local_copy: (args) => (args.templateId === 'weekly'
        ? copy('weekly', 'TEMPLATE.md', 'Weekly report') : copy('release', 'WORKFLOW.md', 'Release')),
    });
    const page = await renderElement(<TemplateChooser sessionId="s1" />);
    await settle();
    await click(Array.from(page.querySelectorAll('button')).find((button) => button.textContent === 'Use a template'));
    await settle();
    expect(Array.from(page.querySelectorAll('.template-choices li'), (item) => item.textContent)).toEqual(['Release', 'Weekly report']);
    await click(page.querySelector('[data-template="release"]'));
    expect(page.querySelector('[data-testid="active-template"]')!.textContent).toContain('Workflow: Release');
    expect(activeTemplate('s1')).toEqual({ kind: 'workflow', templateId: 'release', templateInstanceId: 'tinst_release', title: 'Release' });
  });

  it('says why an account without a company has no templates to choose', async () => {
    await signInForTest(undefined, { id: 'u1', name: 'Solo' });
    installMockBridge({ get_log_paths: () => ({ appHome: '/home/u/.orvex-enterprise' }) });
    const page = await renderElement(<TemplateChooser />);
    await settle();
    await click(Array.from(page.querySelectorAll('button')).find((button) => button.textContent === 'Use a template'));
    expect(page.querySelector('.template-choices')!.textContent)
      .toBe('Local templates are kept for the members of a company, and this account is not a member of one.');
  });
});
