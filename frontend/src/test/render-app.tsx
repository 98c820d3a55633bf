// Renders the whole application for unit tests. App is imported at each
// call, so after vi.resetModules() a test gets fresh page state.
import { act, type ReactElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const ROOTS: Root[] = [];
// The page writes its preferences a moment after they change; a write left
// over from one test would land in the storage of the next.
const PENDING_WRITES: Array<() => void> = [];

export async function renderApp(): Promise<HTMLElement> {
  const { App } = await import('../App');
  // the views behind a click render at once, as the first screen does
  const { loadAllParts } = await import('../app/lazyPart');
  await loadAllParts();
  const { preferences } = await import('../storage/preferences');
  PENDING_WRITES.push(() => preferences().flush());
  return renderElement(<App />);
}

// Renders one element into a container of its own; unmountApps() removes it.
export async function renderElement(view: ReactElement): Promise<HTMLElement> {
  // as the page's start does, the stored language's texts come first
  const [{ loadLanguage }, { preferences }] = await Promise.all([import('../i18n'), import('../storage/preferences')]);
  await loadLanguage(preferences().get().language);
  const container = document.createElement('div');
  document.body.appendChild(container);
  const root = createRoot(container);
  ROOTS.push(root);
  await act(async () => root.render(view));
  return container;
}

export function unmountApps(): void {
  act(() => ROOTS.forEach((root) => root.unmount()));
  ROOTS.length = 0;
}

// Lets awaited commands answer and the page render again.
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i += 1) await act(async () => {});
}

export function buttonWithText(page: HTMLElement, text: string): HTMLButtonElement | undefined {
  return Array.from(page.querySelectorAll('button')).find((element) => element.textContent === text);
}

// Clicks, then lets the page answer and render again.
export async function click(element: Element | null | undefined): Promise<void> {
  await act(async () => {
    (element as HTMLElement).click();
  });
  await settle();
}

// After each test: no application, no bridge, no page storage.
export function cleanUpApps(): void {
  unmountApps();
  PENDING_WRITES.splice(0).forEach((flush) => flush());
  delete window.__ORVEX_BRIDGE__;
  document.body.innerHTML = '';
  localStorage.clear();
}

// React tracks a field's value through the prototype's setter, so setting it
// there, then sending a bubbling input event, is what makes onChange fire.
export async function typeInto(field: HTMLInputElement | HTMLTextAreaElement, value: string): Promise<void> {
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), 'value')!.set!;
  await act(async () => {
    setter.call(field, value);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
