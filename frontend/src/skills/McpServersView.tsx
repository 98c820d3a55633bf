// The connector centre's MCP servers as the page reaches them: a server's
// editable configuration with its pre-registered OAuth client summary, and
// the server's standard-error output. Every other MCP command is the
// connector centre's own.
import { useEffect, useRef, useState } from 'react';
import type { Unlisten } from '../bridge';
import { useI18n } from '../i18n';
import { errorText, mcpServers, type OAuthClientSummary } from './managed';
import './skills.css';

export function McpServersView() {
  const { t } = useI18n();
  const [name, setName] = useState('');
  const [config, setConfig] = useState<Record<string, unknown> | null>(null);
  const [output, setOutput] = useState<string | null>(null);
  const [notice, setNotice] = useState('');
  const stopOutput = useRef<Unlisten | null>(null);

  useEffect(() => () => void stopOutput.current?.(), []);

  async function edit() {
    setNotice('');
    try {
      setConfig((await mcpServers.editableConfig(name)) ?? {});
    } catch (error) {
      setNotice(errorText(error));
    }
  }

  async function showOutput() {
    setNotice('');
    await stopOutput.current?.();
    setOutput('');
    try {
      stopOutput.current = await mcpServers.stderr(name, (text) => setOutput(text));
    } catch (error) {
      setNotice(errorText(error));
    }
  }

  const oauth = config?.oauthClient as OAuthClientSummary | undefined;
  const { oauthClient: _summary, ...rest } = config ?? {};
  return (
    <section className="managed-view" aria-label={t('mcp.title')} data-testid="mcp-view">
      <h2>{t('mcp.title')}</h2>
      {notice && <p className="managed-notice" role="status" data-testid="mcp-notice">{notice}</p>}
      <form className="managed-inline" onSubmit={(event) => { event.preventDefault(); void edit(); }}>
        <input aria-label={t('mcp.server')} placeholder={t('mcp.server')} value={name} onChange={(e) => setName(e.target.value)} />
        <button type="submit" data-testid="mcp-edit">{t('mcp.edit')}</button>
        <button type="button" data-testid="mcp-stderr" onClick={() => void showOutput()}>{t('mcp.stderr')}</button>
      </form>
      {config && (
        <div className="managed-detail" data-testid="mcp-config">
          <pre>{JSON.stringify(rest, null, 2)}</pre>
          {oauth ? (
            <dl className="managed-oauth" data-testid="mcp-oauth">
              <dt>{t('mcp.clientId')}</dt><dd>{oauth.clientId}</dd>
              <dt>{t('mcp.clientSecret')}</dt><dd>{oauth.hasClientSecret ? t('mcp.secretStored') : t('mcp.noSecret')}</dd>
              <dt>{t('mcp.scopes')}</dt><dd>{oauth.scopes.join(' ')}</dd>
              <dt>{t('mcp.authMethod')}</dt><dd>{oauth.tokenEndpointAuthMethod}</dd>
            </dl>
          ) : (
            <p className="managed-empty">{t('mcp.noOAuthClient')}</p>
          )}
        </div>
      )}
      {output !== null && <pre className="managed-output" data-testid="mcp-output" aria-label={t('mcp.stderr')}>{output}</pre>}
    </section>
  );
}
