// What the managed views share: a list the Gateway answers, reloaded after
// every action, and the last failure as a notice.
import { useCallback, useEffect, useState } from 'react';
import { errorText } from './managed';

export function useManagedList<T>(load: () => Promise<T[]>) {
  const [items, setItems] = useState<T[]>([]);
  const [notice, setNotice] = useState('');

  const reload = useCallback(async () => {
    try {
      setItems(await load());
    } catch (error) {
      setNotice(errorText(error));
    }
  }, [load]);

  useEffect(() => {
    void reload();
  }, [reload]);

  // Runs one action, then reloads; `done` is the notice on success.
  const act = useCallback(async (work: () => Promise<unknown>, done?: string) => {
    setNotice('');
    try {
      await work();
      if (done) setNotice(done);
      await reload();
    } catch (error) {
      setNotice(errorText(error));
    }
  }, [reload]);

  return { items, notice, setNotice, reload, act };
}
