// React's own share of the first frame: the floor page's script, with React
// and its DOM renderer in production, rendering one element as the page's
// entry renders its application (created root, synchronous first render).
import { StrictMode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';

const root = createRoot(document.getElementById('root'));
flushSync(() =>
  root.render(
    <StrictMode>
      <p>Orvex</p>
    </StrictMode>,
  ),
);
requestAnimationFrame(() => window.__ORVEX_REPORT_STARTUP__('react.first_frame'));
