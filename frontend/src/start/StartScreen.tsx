// The start screen: the heading, the tasks the Gateway suggests for this
// mode (a click sends one), and the guided tour.
import { useEffect, useState } from 'react';
import { listen, useGatewayStatus } from '../bridge';
import type { GatewayFrameEvent } from '../chat/types';
import { lazyPart } from '../app/lazyPart';
import { useI18n } from '../i18n';
import { requestSuggestions, suggestionsFromFrame } from './suggestions';

// Opened from the start screen's link.
const Tour = lazyPart(() => import('./Tour').then((module) => module.Tour), { soon: true }).Component;

function useSuggestions(mode: string, lang: 'zh' | 'en', ready: boolean): string[] {
  const [suggestions, setSuggestions] = useState<string[]>([]);
  useEffect(() => {
    if (!ready) return;
    let live = true;
    let requestId: string | null = null;
    let early: GatewayFrameEvent[] = [];
    const take = (event: GatewayFrameEvent) => {
      const found = requestId ? suggestionsFromFrame(event.frame, requestId) : null;
      if (found && found.length && live) setSuggestions(found);
    };
    const stop = listen<GatewayFrameEvent>('gateway:frame', ({ payload }) => {
      if (requestId) take(payload);
      else early.push(payload);
    });
    void stop.then(() =>
      requestSuggestions({ lang, mode }).then((id) => {
        requestId = id;
        early.forEach(take);
        early = [];
      }),
    );
    return () => {
      live = false;
      void stop.then((unlisten) => unlisten());
    };
  }, [mode, lang, ready]);
  return suggestions;
}

export function StartScreen({ mode, onPick }: { mode: string; onPick(text: string): void }) {
  const { t, language } = useI18n();
  const gateway = useGatewayStatus();
  const suggestions = useSuggestions(mode, language, gateway === 'ready');
  const [touring, setTouring] = useState(false);
  return (
    <div className="conversation-start">
      <h1 className="start-heading" data-orvex-drag-region>
        {t('app.startHeading')}
      </h1>
      {suggestions.length > 0 && (
        <ul className="start-suggestions" aria-label={t('start.suggestions')} data-testid="start-suggestions">
          {suggestions.map((text) => (
            <li key={text}>
              <button type="button" className="start-suggestion" onClick={() => onPick(text)}>
                {text}
              </button>
            </li>
          ))}
        </ul>
      )}
      <button type="button" className="text-link start-tour-link" onClick={() => setTouring(true)}>
        {t('tour.start')}
      </button>
      {touring && <Tour mode={mode} onClose={() => setTouring(false)} />}
    </div>
  );
}
