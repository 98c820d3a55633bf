// Parts of the page that the first screen does not show: each is its own
// script, fetched and evaluated when first shown. A part whose script is
// already in renders at once, without a suspended pass.
import { lazy, Suspense, type ComponentType, type ReactNode } from 'react';

export interface LazyPart<P extends object> {
  Component: ComponentType<P>;
  load(): Promise<ComponentType<P>>;
}

export interface LazyPartOptions {
  // Stands in the part's place while its script is on the way: the same box,
  // so nothing around it moves when the part arrives.
  fallback?: ReactNode;
  // Fetched just after the first frame: a part that the next step from the
  // first screen shows, so it is in before the user asks for it.
  soon?: boolean;
}

const PARTS: Array<() => Promise<unknown>> = [];
const SOON: Array<() => Promise<unknown>> = [];

export function lazyPart<P extends object>(importer: () => Promise<ComponentType<P>>, options: LazyPartOptions = {}): LazyPart<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  // A script that failed to arrive is asked for again the next time.
  const load = () =>
    (loading ??= importer().then(
      (component) => (loaded = component),
      (error: unknown) => {
        loading = null;
        throw error;
      },
    ));
  // React reads a thenable that answers at once as already resolved; the
  // tree stays the same either way, so the part keeps its state.
  const Pending = lazy(() => {
    const module = loaded ? { default: loaded } : null;
    if (module) return { then: (resolve: (value: typeof module) => void) => resolve(module) } as unknown as Promise<{ default: ComponentType<P> }>;
    return load().then((component) => ({ default: component }));
  });
  const fallback = options.fallback ?? null;
  function Component(props: P) {
    return (
      <Suspense fallback={fallback}>
        <Pending {...props} />
      </Suspense>
    );
  }
  PARTS.push(load);
  if (options.soon) SOON.push(load);
  return { Component, load };
}

// Every part at once, for tests that render the whole page.
export function loadAllParts(): Promise<unknown> {
  return Promise.all(PARTS.map((load) => load()));
}

// The parts the first screen leads to; one that fails to arrive is asked for
// again when shown.
export function loadSoonParts(): Promise<unknown> {
  return Promise.all(SOON.map((load) => load().catch(() => undefined)));
}
