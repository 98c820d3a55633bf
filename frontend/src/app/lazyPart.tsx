// Parts of the page that the first screen does not show: each is its own
// script, fetched and evaluated when first shown. A part whose script is
// already in renders at once, without a suspended pass.
import { lazy, Suspense, type ComponentType } from 'react';

export interface LazyPart<P extends object> {
  Component: ComponentType<P>;
  load(): Promise<ComponentType<P>>;
}

const PARTS: Array<() => Promise<unknown>> = [];

export function lazyPart<P extends object>(importer: () => Promise<ComponentType<P>>): LazyPart<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  const load = () => (loading ??= importer().then((component) => (loaded = component)));
  // React reads a thenable that answers at once as already resolved; the
  // tree stays the same either way, so the part keeps its state.
  const Pending = lazy(() => {
    const module = loaded ? { default: loaded } : null;
    if (module) return { then: (resolve: (value: typeof module) => void) => resolve(module) } as unknown as Promise<{ default: ComponentType<P> }>;
    return load().then((component) => ({ default: component }));
  });
  function Component(props: P) {
    return (
      <Suspense fallback={null}>
        <Pending {...props} />
      </Suspense>
    );
  }
  PARTS.push(load);
  return { Component, load };
}

// Every part at once, for tests that render the whole page.
export function loadAllParts(): Promise<unknown> {
  return Promise.all(PARTS.map((load) => load()));
}
