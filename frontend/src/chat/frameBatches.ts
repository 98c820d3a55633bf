// Gateway frames that arrive between two animation frames are applied
// together: a fast stream then costs one render a frame, not one a piece.
import type { GatewayFrame } from './types';

export type Schedule = (run: () => void) => () => void;

export interface FrameBatcher {
  push: (frame: GatewayFrame) => void;
  // applies what is waiting now, so that what comes next sees it
  flush: () => void;
  dispose: () => void;
}

// A hidden window gets no animation frames; the timer still applies its frames.
const nextFrame: Schedule = (run) => {
  const frame = requestAnimationFrame(run);
  const timer = setTimeout(run, 100);
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
};

export function createFrameBatcher(apply: (frames: GatewayFrame[]) => void, schedule: Schedule = nextFrame): FrameBatcher {
  let pending: GatewayFrame[] = [];
  let cancel: (() => void) | null = null;
  const flush = () => {
    cancel?.();
    cancel = null;
    if (pending.length === 0) return;
    const frames = pending;
    pending = [];
    apply(frames);
  };
  return {
    push(frame) {
      pending.push(frame);
      if (!cancel) cancel = schedule(flush);
    },
    flush,
    dispose() {
      cancel?.();
      cancel = null;
      pending = [];
    },
  };
}
