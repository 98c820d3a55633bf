import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { calls, SCREENSHOT_DIR, startHarness, type Answer, type Harness, type Scenario } from './harness';

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

const MONITOR = { id: '1', name: 'eDP-1', x: 0, y: 0, width: 1920, height: 1080, scaleFactor: 1 };

function state(mode: 'region' | 'fullscreen' | 'window') {
  return {
    sessionId: 'capture-1',
    mode,
    sourceWidth: 2560,
    sourceHeight: 1440,
    previewWidth: 1280,
    previewHeight: 720,
    selectedMonitorId: '1',
    selectedWindowTitle: null,
    monitors: [MONITOR, { ...MONITOR, id: '2', name: 'HDMI-1', x: 1920 }],
  };
}

function capture(mode: 'region' | 'fullscreen' | 'window', extra: Record<string, Answer | Answer[]> = {}): Scenario {
  return {
    commands: {
      get_screenshot_capture_state: { value: state(mode) },
      get_screenshot_preview: { jpeg: { width: 1280, height: 720 } },
      get_screenshot_cursor_position: { value: [500, 500] },
      finish_screenshot_capture: { value: null },
      cancel_screenshot_capture: { value: null },
      switch_screenshot_monitor: { value: state('region') },
      append_logs: { value: null },
      set_runtime_log_config: { value: null },
      ...extra,
    },
  };
}

const OVERLAY = '?orvex-window=screenshot-capture&monitor-id=1';

async function drag(page: Page, from: [number, number], to: [number, number]): Promise<void> {
  await page.mouse.move(...from);
  await page.mouse.down();
  await page.mouse.move(...to, { steps: 4 });
  await page.mouse.up();
}

describe('the screenshot overlay page', () => {
  it('selects a region in preview pixels, shows its real size and confirms it', async () => {
    const page = await harness.open({ query: OVERLAY, locale: 'zh-CN', scenario: capture('region') });
    await page.getByText('拖动鼠标选择截图区域，Esc 取消，Enter 完成').waitFor();
    expect(await page.evaluate(() => window.__ORVEX_BOOTSTRAP_RENDERED__)).toBe(true);
    const phases = await page.evaluate(() =>
      (window as unknown as { __MOCK__: { startup: Array<{ phase: string }> } }).__MOCK__.startup.map((r) => r.phase),
    );
    expect(phases).toEqual(['react.module_evaluated', 'react.bootstrap_started', 'screenshot_overlay.rendered']);
    expect((await calls(page, 'get_screenshot_capture_state'))[0].args).toEqual({ monitorId: '1' });

    await drag(page, [100, 100], [200, 150]);
    await expect.poll(() => page.getByTestId('overlay-badge').textContent()).toBe('200*100');
    await page.getByTestId('overlay-actions').waitFor();
    await page.screenshot({ path: `${SCREENSHOT_DIR}/overlay-zh.png` });
    await page.getByRole('button', { name: '确认' }).click();
    await expect.poll(async () => (await calls(page, 'finish_screenshot_capture')).map((c) => c.args)).toEqual([
      { selection: { x: 100, y: 100, width: 100, height: 50 }, action: 'confirm', monitorId: '1' },
    ]);
  });

  it('starts a full-screen capture with the whole preview selected', async () => {
    const page = await harness.open({ query: OVERLAY, scenario: capture('fullscreen') });
    await expect.poll(() => page.getByTestId('overlay-badge').textContent()).toBe('2560*1440');
    await page.getByRole('button', { name: 'Copy' }).click();
    await expect.poll(async () => (await calls(page, 'finish_screenshot_capture')).map((c) => c.args)).toEqual([
      { selection: { x: 0, y: 0, width: 1280, height: 720 }, action: 'copy', monitorId: '1' },
    ]);
    await page.screenshot({ path: `${SCREENSHOT_DIR}/overlay-en-fullscreen.png` });
  });

  it('without a monitor id is active at once and asks without arguments', async () => {
    const page = await harness.open({
      query: '?orvex-window=screenshot-capture',
      scenario: capture('region', { get_screenshot_cursor_position: { error: 'no pointer' } }),
    });
    await page.getByText('Drag to select an area. Esc cancels; Enter confirms.').waitFor();
    expect((await calls(page, 'get_screenshot_capture_state'))[0].args).toEqual({});
    expect((await calls(page, 'get_screenshot_preview'))[0].args).toEqual({});
    await drag(page, [10, 10], [60, 40]);
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await calls(page, 'finish_screenshot_capture')).map((c) => c.args)).toEqual([
      { selection: { x: 10, y: 10, width: 50, height: 30 }, action: 'confirm' },
    ]);
  });

  it('a click without a drag leaves no selection and Enter does nothing', async () => {
    const page = await harness.open({ query: OVERLAY, scenario: capture('region') });
    await page.getByText('Drag to select an area. Esc cancels; Enter confirms.').waitFor();
    await page.mouse.click(300, 300);
    await page.keyboard.press('Enter');
    await page.waitForTimeout(100);
    expect(await page.getByTestId('overlay-actions').count()).toBe(0);
    expect(await calls(page, 'finish_screenshot_capture')).toEqual([]);
  });

  it('keeps the selection after a failed confirm and sends it again', async () => {
    const page = await harness.open({
      query: OVERLAY,
      scenario: capture('region', {
        finish_screenshot_capture: [{ error: 'screenshot encoding failed' }, { value: null }],
      }),
    });
    await page.getByText('Drag to select an area. Esc cancels; Enter confirms.').waitFor();
    await drag(page, [400, 200], [700, 400]);
    await page.keyboard.press('Enter');
    await page.getByRole('alert').filter({ hasText: 'screenshot encoding failed' }).waitFor();
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await calls(page, 'finish_screenshot_capture')).length).toBe(2);
    const [first, second] = await calls(page, 'finish_screenshot_capture');
    expect(second.args).toEqual(first.args);
  });

  it('goes inactive off its monitor: veil, no tools, selection dropped; Escape still cancels', async () => {
    const page = await harness.open({
      query: OVERLAY,
      scenario: capture('region', { get_screenshot_cursor_position: [{ value: [500, 500] }] }),
    });
    await page.getByText('Drag to select an area. Esc cancels; Enter confirms.').waitFor();
    await drag(page, [100, 100], [300, 300]);
    await page.getByTestId('overlay-actions').waitFor();
    await page.evaluate(() => {
      const mock = (window as unknown as { __MOCK__: { used: Map<string, number> } }).__MOCK__;
      mock.used.set('get_screenshot_cursor_position', 0);
    });
    // the pointer moves to the second monitor
    await page.evaluate(() => {
      const bridge = window.__ORVEX_BRIDGE__!;
      const invoke = bridge.invoke;
      (bridge as { invoke: typeof invoke }).invoke = (command, args) =>
        command === 'get_screenshot_cursor_position' ? Promise.resolve([2500, 300]) : invoke(command, args);
    });
    await page.getByTestId('overlay-inactive').waitFor();
    expect(await page.getByRole('toolbar').count()).toBe(0);
    expect(await page.getByTestId('overlay-selection').count()).toBe(0);
    await page.screenshot({ path: `${SCREENSHOT_DIR}/overlay-inactive.png` });
    await page.keyboard.press('Enter');
    await page.keyboard.press('Escape');
    await expect.poll(async () => (await calls(page, 'cancel_screenshot_capture')).length).toBe(1);
    expect(await calls(page, 'finish_screenshot_capture')).toEqual([]);
  });

  it('shows the failure of missing screenshot commands and stays usable', async () => {
    const page = await harness.open({
      query: OVERLAY,
      scenario: { commands: { cancel_screenshot_capture: { value: null }, append_logs: { value: null } } },
    });
    await page.getByRole('alert').filter({ hasText: 'Unknown command: get_screenshot_capture_state' }).waitFor();
    await page.screenshot({ path: `${SCREENSHOT_DIR}/overlay-failure.png` });
    await page.keyboard.press('Escape');
    await expect.poll(async () => (await calls(page, 'cancel_screenshot_capture')).length).toBe(1);
  });

  it('leaves window mode through the monitor switch when the region tool is chosen', async () => {
    const page = await harness.open({ query: OVERLAY, scenario: capture('window') });
    await expect.poll(() => page.getByTestId('overlay-badge').textContent()).toBe('2560*1440');
    await page.getByRole('button', { name: 'Region' }).click();
    await page.getByText('Drag to select an area. Esc cancels; Enter confirms.').waitFor();
    expect((await calls(page, 'switch_screenshot_monitor')).map((c) => c.args)).toEqual([{ monitorId: '1' }]);
  });
});
