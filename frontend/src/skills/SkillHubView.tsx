// The Skill Hub: the Gateway's skill inventory with each skill's detail,
// enabling, removal, and installation from a package file chosen in the
// native dialog or from a shared skill downloaded by the native side for the
// signed-in account. A package never passes through the page: only its
// reference does.
import { useState } from 'react';
import { SignInToUse, useServiceAccess } from '../auth/useServiceAccess';
import { useI18n } from '../i18n';
import { skillHub, type SkillPackageSelection } from './managed';
import { useManagedList } from './useManagedList';
import './skills.css';

export function SkillHubView() {
  const { t } = useI18n();
  const { items: skills, notice, setNotice, act } = useManagedList(skillHub.list);
  const [detail, setDetail] = useState<unknown>(null);
  const [sharedId, setSharedId] = useState('');
  const access = useServiceAccess();
  async function install(selection: SkillPackageSelection | null) {
    if (!selection) return;
    await skillHub.install(selection);
    setNotice(t('skills.installed', { name: selection.fileName }));
  }

  return (
    <section className="managed-view" aria-label={t('skills.title')} data-testid="skill-hub">
      <h2>{t('skills.title')}</h2>
      {notice && <p className="managed-notice" role="status" data-testid="skill-notice">{notice}</p>}
      <div className="managed-actions">
        <button type="button" data-testid="skill-install-file" onClick={() => void act(async () => install(await skillHub.pickPackage()))}>
          {t('skills.installFromFile')}
        </button>
        {access.kind === 'signedOut' ? <SignInToUse access={access} what={t('skills.serviceWhat')} /> : (
          <form className="managed-inline" onSubmit={(event) => {
            event.preventDefault();
            const { token, nemoraAuthBase } = access.service;
            void act(async () => install(await skillHub.downloadShared(sharedId, token, nemoraAuthBase || undefined)));
          }}>
            <input aria-label={t('skills.sharedId')} placeholder={t('skills.sharedId')} value={sharedId} onChange={(e) => setSharedId(e.target.value)} />
            <button type="submit" data-testid="skill-install-shared">{t('skills.installShared')}</button>
          </form>
        )}
      </div>
      <ul className="managed-list" data-testid="skill-list">
        {skills.length === 0 && <li className="managed-empty">{t('skills.empty')}</li>}
        {skills.map((skill) => (
          <li key={skill.id} data-enabled={skill.enabled !== false}>
            <button type="button" className="managed-name" onClick={() => void act(async () => setDetail(await skillHub.detail(skill.id)))}>
              {skill.name}
            </button>
            {skill.description && <span className="managed-description">{skill.description}</span>}
            <label className="managed-toggle">
              <input type="checkbox" checked={skill.enabled !== false} aria-label={t('skills.enabled', { name: skill.name })}
                onChange={(e) => void act(() => skillHub.setEnabled(skill.id, e.target.checked))} />
              {t('skills.enabledLabel')}
            </label>
            <button type="button" onClick={() => void act(() => skillHub.remove(skill.id))}>{t('skills.remove')}</button>
          </li>
        ))}
      </ul>
      {detail !== null && <pre className="managed-detail" data-testid="skill-detail">{JSON.stringify(detail, null, 2)}</pre>}
    </section>
  );
}
