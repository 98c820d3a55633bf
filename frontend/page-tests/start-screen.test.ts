import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { calls, fire, SCREENSHOT_DIR, startHarness, type Harness, type Scenario } from './harness';

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

const RETIRED = (method: string, reason: string) => ({ error: `${method} is disabled: ${reason}` });

const SCENARIO: Scenario = {
  commands: {
    get_gateway_diagnostics: { value: { status: 'ready' } },
    set_native_app_language: { value: null },
    set_runtime_log_config: { value: null },
    append_logs: { value: null },
    suggest_actions: { value: null },
    scan_workspace_folders: { value: [{ path: '/home/me/Documents/report', name: 'report', score: 9, primary_count: 4, secondary_count: 1, dominant_type: '.pdf' }] },
    renderer_fs_set_workspace_root: { value: null },
    suggest_tour_tasks: RETIRED('suggestTourTasks', 'Tour task suggestions are disabled until a Gateway suggestions plan is implemented.'),
  },
  storage: { 'orvex-ui': JSON.stringify({ language: 'en' }) },
};

describe('the start screen', () => {
  it('shows the suggested tasks the Gateway sends for its request', async () => {
    const page = await harness.open({ scenario: SCENARIO });
    await page.getByRole('heading', { name: 'What should we work on?' }).waitFor();
    await expect.poll(async () => (await calls(page, 'suggest_actions')).length).toBe(1);
    const [asked] = await calls(page, 'suggest_actions');
    expect(asked.args).toMatchObject({ lang: 'en', count: 4, mode: 'cowork', force: false, profession: {} });
    await fire(page, 'gateway:frame', {
      frame: {
        type: 'result',
        command: 'workspace.suggestions.generate',
        payload: {
          ok: true,
          data: {
            requestId: asked.args.requestId,
            suggestions: [
              { title: 'Summarise the documents in my Downloads folder' },
              { title: 'Draft a project plan for next quarter' },
              { title: 'Find duplicate photos and list them' },
              { title: 'Write release notes from the last commits' },
            ],
          },
        },
      },
    });
    await page.getByRole('button', { name: 'Draft a project plan for next quarter' }).waitFor();
    await page.screenshot({ path: `${SCREENSHOT_DIR}/start-suggestions.png` });
  });

  it('chooses a workspace in the tour and keeps it going when its retired task suggestions reject', async () => {
    const page = await harness.open({ scenario: SCENARIO });
    await page.getByRole('button', { name: 'Take the tour' }).click();
    await page.getByRole('button', { name: 'Choose folders' }).click();
    await page.locator('.tour .folder-choice').click();
    await page.getByTestId('tour-folder-note').getByText('New conversations will work in /home/me/Documents/report.').waitFor();
    await page.screenshot({ path: `${SCREENSHOT_DIR}/tour-workspace.png` });
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByTestId('tour-tasks').waitFor();
    expect(await page.getByTestId('tour-tasks').locator('li').count()).toBe(3);
    await page.screenshot({ path: `${SCREENSHOT_DIR}/tour-tasks.png` });
    await page.getByRole('button', { name: 'Done' }).click();
    await page.getByRole('heading', { name: 'What should we work on?' }).waitFor();
    expect(await calls(page, 'suggest_tour_tasks')).toHaveLength(1);
    expect(await calls(page, 'select_workspace_folders')).toHaveLength(0);
    expect((await calls(page, 'renderer_fs_set_workspace_root')).map((call) => call.args)).toEqual([{ path: '/home/me/Documents/report' }]);
  });
});
