import { useEffect, useState } from 'react';
import { invoke } from './bridge';
import { MainView } from './app/MainView';

type BridgeState = 'checking' | 'connected' | 'unavailable';

const MODES = [
  { id: 'cowork', label: 'Work' },
  { id: 'code', label: 'Code' },
  { id: 'chat', label: 'Chat' },
];

export function App() {
  const [bridge, setBridge] = useState<BridgeState>('checking');
  const [version, setVersion] = useState('');
  const [mode, setMode] = useState('cowork');

  useEffect(() => {
    invoke('ping')
      .then((answer) => setBridge(answer === 'pong' ? 'connected' : 'unavailable'))
      .catch(() => setBridge('unavailable'));
    window.__ORVEX_BRIDGE__?.app
      ?.version()
      .then(setVersion)
      .catch(() => setVersion(''));
  }, []);

  return (
    <div className="app-frame">
      <header className="title-bar" data-orvex-drag-region>
        <span className="brand" data-orvex-drag-region>
          Orvex
        </span>
      </header>
      <div className="app-body">
        <nav className="sidebar" aria-label="Modes">
          {MODES.map((item) => (
            <button
              key={item.id}
              type="button"
              className={item.id === mode ? 'mode active' : 'mode'}
              aria-pressed={item.id === mode}
              onClick={() => setMode(item.id)}
            >
              {item.label}
            </button>
          ))}
          <p className="start-mode" data-testid="active-mode">
            Mode: {MODES.find((item) => item.id === mode)?.label}
          </p>
        </nav>
        <MainView />
      </div>
      <footer className="status-bar">
        <span data-testid="bridge-status" data-state={bridge}>
          {bridge === 'checking' ? 'Connecting…' : bridge === 'connected' ? 'Desktop connected' : 'Desktop unavailable'}
        </span>
        {version && <span className="version">v{version}</span>}
      </footer>
    </div>
  );
}
