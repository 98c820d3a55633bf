// Usage analytics need a project key (a vendor-prefixed token) and a service
// address given at build time; without valid ones they stay off.
export interface AnalyticsSettings {
  projectKey: string;
  host: string;
}

const PROJECT_KEY = /^[a-z]{2,8}_[A-Za-z0-9]{16,}$/;

export function analyticsSettings(env: Record<string, unknown>): AnalyticsSettings | null {
  const projectKey = typeof env.VITE_ORVEX_ANALYTICS_KEY === 'string' ? env.VITE_ORVEX_ANALYTICS_KEY.trim() : '';
  const host = typeof env.VITE_ORVEX_ANALYTICS_HOST === 'string' ? env.VITE_ORVEX_ANALYTICS_HOST.trim() : '';
  if (!PROJECT_KEY.test(projectKey)) return null;
  try {
    if (new URL(host).protocol !== 'https:') return null;
  } catch {
    return null;
  }
  return { projectKey, host };
}

// Answers whether analytics run for this page instance.
export function startAnalytics(env: Record<string, unknown>): boolean {
  const settings = analyticsSettings(env);
  if (!settings) {
    console.warn('[analytics] analytics.disabled Usage analytics are off: the build has no valid project key and address');
    return false;
  }
  // No analytics client is part of this build.
  console.warn('[analytics] analytics.disabled Usage analytics are off: this build carries no analytics client');
  return false;
}
