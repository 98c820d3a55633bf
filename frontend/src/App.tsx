// The application frame: a title bar that moves the window, the sidebar, the
// main view, the status bar, settings and notices.
import { useEffect, useMemo, useState } from 'react';
import type { CreditsHolder } from './account/credits';
import { SignInView } from './auth/SignInView';
import type { SignedInAccount } from './auth/session';
import { signIn, startSignIn, useSignIn } from './auth/useSignIn';
import { pageBridge, useGatewayStatus } from './bridge';
import { setShowConversation } from './app/page-state';
import { FileSidebar } from './app/FileSidebar';
import { lazyPart } from './app/lazyPart';
import { MainView, type MainViewName } from './app/MainView';
import { MODE_LABELS, Sidebar } from './app/Sidebar';
import { useTheme } from './app/theme';
import { UpdateFailureNotice } from './app/UpdateFailureNotice';
import { dismissToast, useToasts } from './app/toasts';
import { usePageKeys } from './app/usePageKeys';
import { useI18n } from './i18n';
import { preferences, usePreferences } from './storage/preferences';

type DesktopState = 'checking' | 'connected' | 'unavailable';

// Fetched when first opened: the first screen shows neither.
const SettingsDialog = lazyPart(() => import('./app/SettingsDialog').then((module) => module.SettingsDialog)).Component;
const DebugPanel = lazyPart(() => import('./app/DebugPanel').then((module) => module.DebugPanel)).Component;

// The shell's bridge answers the application's version; outside the shell
// there is neither.
function useDesktop(): { desktop: DesktopState; version: string } {
  const [desktop, setDesktop] = useState<DesktopState>('checking');
  const [version, setVersion] = useState('');
  useEffect(() => {
    const app = pageBridge()?.app;
    if (!app) {
      setDesktop('unavailable');
      return;
    }
    app.version().then(
      (answer) => {
        setVersion(answer);
        setDesktop('connected');
      },
      () => setDesktop('unavailable'),
    );
  }, []);
  return { desktop, version };
}

const DESKTOP_TEXT = {
  checking: 'status.desktopChecking',
  connected: 'status.desktopConnected',
  unavailable: 'status.desktopUnavailable',
} as const;

// The credits panel needs the member's company.
function creditsAccount(account: SignedInAccount | null): CreditsHolder {
  if (!account?.base) return null;
  if (!account.companyId) return 'noCompany';
  return {
    base: account.base,
    token: account.token,
    envKey: account.envKey,
    companyId: account.companyId,
    companyName: account.companyName,
    memberId: account.userId,
    memberName: account.name,
  };
}

export function App() {
  const { t } = useI18n();
  const prefs = usePreferences();
  const gateway = useGatewayStatus();
  const toasts = useToasts();
  const { desktop, version } = useDesktop();
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [debugOpen, setDebugOpen] = useState(false);
  const [view, setView] = useState<MainViewName>('conversation');
  const auth = useSignIn();
  const account = auth.kind === 'signedIn' ? auth.account : null;
  const credits = useMemo(() => creditsAccount(account), [account]);
  // Without native sign-in the page runs as before, without an account.
  const open = auth.kind === 'signedIn' || auth.kind === 'notOffered' || auth.kind === 'anonymous';

  useEffect(() => startSignIn(), []);
  useEffect(() => {
    setShowConversation(() => setView('conversation'));
    return () => setShowConversation(null);
  }, []);
  usePageKeys({ settingsOpen, setSettingsOpen, toggleDebugPanel: () => setDebugOpen((open) => !open) }, open);

  useTheme(prefs.theme);
  useEffect(() => {
    document.documentElement.lang = prefs.language === 'zh' ? 'zh-CN' : 'en';
  }, [prefs.language]);

  return (
    <div className="app-frame" style={{ fontSize: prefs.fontSize }} data-mode={prefs.activeMode}>
      <header className={desktop === 'unavailable' ? 'title-bar' : 'title-bar inset'} data-orvex-drag-region>
        <span className="brand" data-orvex-drag-region>
          {t('app.brand')}
        </span>
        <span className="title-mode" data-orvex-drag-region data-testid="active-mode">
          {t(MODE_LABELS[prefs.activeMode])}
        </span>
        <button
          type="button"
          className="title-button icon"
          aria-label={t('sidebar.toggle')}
          title={t('sidebar.toggle')}
          aria-pressed={prefs.leftSidebarOpen}
          onClick={() => preferences().update((current) => ({ leftSidebarOpen: !current.leftSidebarOpen }))}
        >
          ◧
        </button>
        <button
          type="button"
          className="title-button icon"
          aria-label={t('files.toggle')}
          title={t('files.toggle')}
          aria-pressed={prefs.rightSidebarOpen}
          onClick={() => preferences().update((current) => ({ rightSidebarOpen: !current.rightSidebarOpen }))}
        >
          ◨
        </button>
        {auth.kind === 'anonymous' && (
          <button type="button" className="title-button" onClick={() => signIn().offerSignIn()}>
            {t('auth.signIn')}
          </button>
        )}
        {account && (
          <>
            <span className="title-user" data-testid="signed-in-user" title={account.email}>
              {t('auth.signedInAs', { name: account.name })}
            </span>
            <button type="button" className="title-button" onClick={() => void signIn().signOut()}>
              {t('auth.signOut')}
            </button>
          </>
        )}
        <button type="button" className="title-button" onClick={() => setSettingsOpen(true)}>
          {t('settings.open')}
        </button>
      </header>
      <div className="app-body">
        {open ? (
          <>
            {prefs.leftSidebarOpen && <Sidebar onOpenSettings={() => setSettingsOpen(true)} view={view} onView={setView} />}
            <MainView view={view} />
            {prefs.rightSidebarOpen && <FileSidebar />}
          </>
        ) : (
          <SignInView state={auth} store={signIn()} />
        )}
        {debugOpen && <DebugPanel />}
      </div>
      <footer className="status-bar">
        <span data-testid="bridge-status" data-state={desktop}>
          {t(DESKTOP_TEXT[desktop])}
        </span>
        <span data-testid="gateway-status" data-state={gateway}>
          {t(`status.gateway.${gateway}`)}
        </span>
        {version && <span className="version">v{version}</span>}
      </footer>
      <UpdateFailureNotice />
      {settingsOpen && <SettingsDialog onClose={() => setSettingsOpen(false)} account={credits} />}
      <div className="toasts" aria-live="polite">
        {toasts.map((toast) => (
          <div key={toast.id} className="toast" role="status">
            <span>{toast.text}</span>
            <button type="button" aria-label={t('toast.dismiss')} onClick={() => dismissToast(toast.id)}>
              ×
            </button>
          </div>
        ))}
      </div>
    </div>
  );
}
