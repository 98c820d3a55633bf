import { act, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { cleanUpApps, renderElement } from '../test/render-app';
import { lazyPart, loadSoonParts } from './lazyPart';

afterEach(cleanUpApps);

function deferred() {
  let resolve!: () => void;
  const promise = new Promise<void>((done) => (resolve = done));
  return { promise, resolve };
}

function Greeting({ name }: { name: string }) {
  return <p>hello {name}</p>;
}

function Counter() {
  const [count, setCount] = useState(0);
  return (
    <button type="button" onClick={() => setCount((known) => known + 1)}>
      {count}
    </button>
  );
}

describe('lazyPart', () => {
  it('keeps the state of a part it fetched when the page around it renders again', async () => {
    const part = lazyPart(async () => Counter);
    const page = document.createElement('div');
    document.body.appendChild(page);
    const root = createRoot(page);
    await act(async () => root.render(<div title="a"><part.Component /></div>));
    await act(async () => page.querySelector('button')!.click());
    expect(page.textContent).toBe('1');
    await act(async () => root.render(<div title="b"><part.Component /></div>));
    expect(page.textContent).toBe('1');
    act(() => root.unmount());
  });

  it('fetches its script when first shown, not before, and shows the part once it arrived', async () => {
    const gate = deferred();
    let imports = 0;
    const part = lazyPart(async () => {
      imports += 1;
      await gate.promise;
      return Greeting;
    });
    expect(imports).toBe(0);
    const page = await renderElement(<part.Component name="Ada" />);
    expect(imports).toBe(1);
    expect(page.textContent).toBe('');
    await act(async () => gate.resolve());
    expect(page.textContent).toBe('hello Ada');
  });

  it('renders at once when loaded and imports its script only once', async () => {
    let imports = 0;
    const part = lazyPart(async () => {
      imports += 1;
      return Greeting;
    });
    await part.load();
    await part.load();
    // a synchronous render: a suspended pass would leave the page empty
    const page = document.createElement('div');
    document.body.appendChild(page);
    const root = createRoot(page);
    act(() => root.render(<part.Component name="Bo" />));
    expect(page.textContent).toBe('hello Bo');
    act(() => root.render(<part.Component name="Cy" />));
    expect(page.textContent).toBe('hello Cy');
    act(() => root.unmount());
    expect(imports).toBe(1);
  });

  it('holds its fallback in its place while its script is on the way', async () => {
    const gate = deferred();
    const part = lazyPart(
      async () => {
        await gate.promise;
        return Greeting;
      },
      { fallback: <div className="box" /> },
    );
    const page = await renderElement(<part.Component name="Di" />);
    expect(page.innerHTML).toBe('<div class="box"></div>');
    await act(async () => gate.resolve());
    expect(page.innerHTML).toBe('<p>hello Di</p>');
  });

  it('fetches the parts marked soon, and only those, and asks again for a script that failed to arrive', async () => {
    const asked = { soon: 0, later: 0 };
    const soon = lazyPart(async () => {
      asked.soon += 1;
      if (asked.soon === 1) throw new Error('the script did not arrive');
      return Greeting;
    }, { soon: true });
    lazyPart(async () => {
      asked.later += 1;
      return Greeting;
    });
    await loadSoonParts();
    expect(asked).toEqual({ soon: 1, later: 0 });
    const page = await renderElement(<soon.Component name="Ed" />);
    expect(page.textContent).toBe('hello Ed');
    expect(asked).toEqual({ soon: 2, later: 0 });
  });
});
