// Shared by the template component tests: the signed-in identity's templates
// folder, the mock bridge's handler shape, and a clean English page per test.
import { afterEach, beforeEach } from 'vitest';
import { preferences } from '../storage/preferences';
import { cleanUpApps } from '../test/render-app';

export type Handler = (args: Record<string, unknown>) => unknown;

export const ROOT = '/home/u/.orvex-enterprise/companies/c1/users/u1/data/v1/templates';

// Every test installs its own bridge, so the one cleanUpApps drops is never needed again.
export function startEachTestOnACleanPage(): void {
  beforeEach(() => {
    preferences().update({ language: 'en' });
    localStorage.clear();
  });
  afterEach(cleanUpApps);
}
