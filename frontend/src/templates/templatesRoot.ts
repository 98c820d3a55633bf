// The signed-in identity's templates root, where the native template store
// keeps it: below the application data directory, users/<user>, or in the
// enterprise data directories companies/<company>/users/<user>, then
// data/v1/templates. No command answers the path, so the page builds it from
// the data directory "get_log_paths" names and the identity it committed.
import { useEffect, useState } from 'react';
import { useSignIn } from '../auth/useSignIn';
import { commands } from '../bridge';

const ENTERPRISE_HOMES = ['.orvex-enterprise', '.orvex-enterprise-test'];

// One path component for an identity value, as the native side encodes it:
// the characters encodeURIComponent leaves alone stay, a name of dots only
// has every dot escaped. Null where the native side has no directory.
export function identitySegment(value: string): string | null {
  const trimmed = value.trim();
  if (!trimmed) return null;
  let encoded: string;
  try {
    encoded = encodeURIComponent(trimmed);
  } catch {
    return null; // a lone surrogate is no UTF-8 text
  }
  return /^\.+$/.test(encoded) ? encoded.replace(/\./g, '%2E') : encoded;
}

export function templatesRootFor(appHome: string, userId: string, companyId = ''): string | null {
  const home = appHome.replace(/\/+$/, '');
  const user = identitySegment(userId);
  if (!home || !user) return null;
  if (!ENTERPRISE_HOMES.includes(home.slice(home.lastIndexOf('/') + 1))) return `${home}/users/${user}/data/v1/templates`;
  const company = identitySegment(companyId);
  return company ? `${home}/companies/${company}/users/${user}/data/v1/templates` : null;
}

// The root of whoever is signed in now; null while nobody is, or while the
// data directory is not known.
export function useTemplatesRoot(): string | null {
  const auth = useSignIn();
  const [appHome, setAppHome] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    commands.getLogPaths().then(
      (answer) => {
        const home = (answer as { appHome?: unknown } | null)?.appHome;
        if (live) setAppHome(typeof home === 'string' ? home : null);
      },
      () => live && setAppHome(null),
    );
    return () => {
      live = false;
    };
  }, []);
  if (auth.kind !== 'signedIn' || !appHome) return null;
  return templatesRootFor(appHome, auth.account.userId, auth.account.companyId ?? '');
}
