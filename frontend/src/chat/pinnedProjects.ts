// The projects the user pinned in the session sidebar.
import { pageStorage } from '../storage/keys';

const PINNED_KEY = 'orvex_sidebar_pinned_workspaces_v1';

export function readPinnedProjects(): Set<string> {
  try {
    const stored: unknown = JSON.parse(pageStorage()?.getItem(PINNED_KEY) ?? '[]');
    return new Set(Array.isArray(stored) ? stored.filter((entry): entry is string => typeof entry === 'string') : []);
  } catch {
    return new Set();
  }
}

export function writePinnedProjects(pinned: ReadonlySet<string>): void {
  try {
    pageStorage()?.setItem(PINNED_KEY, JSON.stringify(Array.from(pinned)));
  } catch {
    // storage full or refused: the pin lasts for this page only
  }
}
