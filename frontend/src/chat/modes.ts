// The four conversation modes, in the order the view offers them.
import type { Mode } from './types';

export const MODES: readonly Mode[] = ['chat', 'cowork', 'code', 'cua'];

// The CUA entry shows only when the settings turn it on.
export function visibleModes(showCuaEntry: boolean): Mode[] {
  return MODES.filter((mode) => mode !== 'cua' || showCuaEntry);
}
