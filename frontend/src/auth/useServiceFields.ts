// The service address and token that the marketplace, space and connector
// views send with each proxied call: the signed-in account's, until the user
// types others.
import { useEffect, useState } from 'react';
import { useSignIn } from './useSignIn';

export interface ServiceFields {
  nemoraAuthBase: string;
  token: string;
}

export function useServiceFields() {
  const auth = useSignIn();
  const [service, setService] = useState<ServiceFields>({ nemoraAuthBase: '', token: '' });
  const account = auth.kind === 'signedIn' ? auth.account : null;
  const base = account?.base ?? '';
  const token = account?.token ?? '';
  useEffect(() => {
    if (!token) return;
    setService((current) => (current.nemoraAuthBase || current.token ? current : { nemoraAuthBase: base, token }));
  }, [base, token]);
  return [service, setService] as const;
}
