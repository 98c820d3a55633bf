// The four conversation modes; each keeps its own active session.
import type { Mode } from './types';

export const MODES: readonly Mode[] = ['chat', 'cowork', 'code', 'cua'];
