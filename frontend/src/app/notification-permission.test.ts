import { describe, expect, it } from 'vitest';
import { readPermission, reasonKey, statusKey } from './notification-permission';

describe('the notification permission', () => {
  const path = 'System Settings → Notifications → Orvex-Enterprise';
  it.each([
    [
      { status: 'not_requested', reason: null, canRequest: true, canOpenSettings: true, settingsPath: path },
      { status: 'not_requested', reason: null, canRequest: true, canOpenSettings: true, settingsPath: path },
    ],
    [
      { status: 'limited', reason: 'alerts_disabled', canRequest: false, canOpenSettings: true, settingsPath: path },
      { status: 'limited', reason: 'alerts_disabled', canRequest: false, canOpenSettings: true, settingsPath: path },
    ],
    [{ status: 'allowed', reason: 'other', canRequest: 'yes' }, { status: 'allowed', reason: null, canRequest: false, canOpenSettings: false, settingsPath: '' }],
    [{ status: 'granted' }, null],
    ['query_failed', null],
    [null, null],
  ])('%j reads as %j', (answer, expected) => {
    expect(readPermission(answer)).toEqual(expected);
  });

  it('names its texts', () => {
    expect(statusKey('unavailable')).toBe('notifications.status.unavailable');
    expect(reasonKey('missing_identity')).toBe('notifications.reason.missing_identity');
    expect(reasonKey(null)).toBeNull();
  });
});
