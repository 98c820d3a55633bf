// The overlay's view of the native screenshot commands.
import { commands, failureMessage } from '../bridge';
import type { Monitor, Rect } from './geometry';

export type CaptureMode = 'region' | 'fullscreen' | 'window';
export type FinishAction = 'copy' | 'confirm';

export interface CaptureState {
  mode: CaptureMode;
  previewWidth: number;
  previewHeight: number;
  sourceWidth: number;
  sourceHeight: number;
  selectedMonitorId: string | number | null;
  monitors: Monitor[];
}

function monitorArgs(monitorId: string | null) {
  return monitorId === null ? undefined : { monitorId };
}

export function readCaptureState(answer: unknown): CaptureState {
  if (!answer || typeof answer !== 'object') throw new Error('the screenshot capture state is missing');
  const state = answer as Record<string, unknown>;
  const number = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
  const mode = state.mode === 'fullscreen' || state.mode === 'window' ? state.mode : 'region';
  return {
    mode,
    previewWidth: number(state.previewWidth),
    previewHeight: number(state.previewHeight),
    sourceWidth: number(state.sourceWidth),
    sourceHeight: number(state.sourceHeight),
    selectedMonitorId: (state.selectedMonitorId as string | number | null | undefined) ?? null,
    monitors: Array.isArray(state.monitors) ? (state.monitors as Monitor[]) : [],
  };
}

// The preview arrives as raw bytes; the bridge may hand them over as a
// buffer, a typed array or a list of numbers.
export function previewBlob(answer: unknown): Blob {
  if (answer instanceof ArrayBuffer) return new Blob([answer], { type: 'image/jpeg' });
  if (ArrayBuffer.isView(answer)) return new Blob([answer as Uint8Array<ArrayBuffer>], { type: 'image/jpeg' });
  if (Array.isArray(answer)) return new Blob([Uint8Array.from(answer as number[])], { type: 'image/jpeg' });
  throw new Error('the screenshot preview is not image data');
}

export const capture = {
  state: async (monitorId: string | null) =>
    readCaptureState(await commands.getScreenshotCaptureState(monitorArgs(monitorId))),
  preview: async (monitorId: string | null) => previewBlob(await commands.getScreenshotPreview(monitorArgs(monitorId))),
  cursor: async (): Promise<[number, number] | null> => {
    const answer = await commands.getScreenshotCursorPosition();
    return Array.isArray(answer) && answer.length === 2 && answer.every((n) => typeof n === 'number' && Number.isFinite(n))
      ? (answer as [number, number])
      : null;
  },
  switchMonitor: async (monitorId: string) => readCaptureState(await commands.switchScreenshotMonitor({ monitorId })),
  finish: (selection: Rect, action: FinishAction, monitorId: string | null) =>
    commands.finishScreenshotCapture({
      selection,
      action,
      ...(monitorId === null ? {} : { monitorId }),
    }),
  cancel: () => commands.cancelScreenshotCapture(),
};

export function errorText(error: unknown): string {
  return failureMessage(error);
}
