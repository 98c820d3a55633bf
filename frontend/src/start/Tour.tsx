// The guided tour: the workspace step, where the workspace picker chooses the
// folder new conversations work in, then tasks to try. The task suggestions
// are retired in this build ("suggest_tour_tasks"); a refusal is noted and
// the tour goes on with examples of its own.
import { useEffect, useState } from 'react';
import { commands, failureMessage } from '../bridge';
import { useI18n, type MessageKey } from '../i18n';
import { logger } from '../logging';
import { preferences, usePreferences } from '../storage/preferences';
import { chooseWorkspace } from '../workspace/chosenWorkspace';
import { WorkspacePicker } from '../workspace/WorkspacePicker';

type Step = 'workspace' | 'tasks';
const EXAMPLES: MessageKey[] = ['tour.example.notes', 'tour.example.report', 'tour.example.code'];
const log = logger('tour');

export function Tour({ mode, onClose }: { mode: string; onClose(): void }) {
  const { t, language } = useI18n();
  const [step, setStep] = useState<Step>('workspace');
  const [picking, setPicking] = useState(false);
  const { workDir } = usePreferences();
  const [tasks, setTasks] = useState<string[] | null>(null);

  useEffect(() => {
    preferences().update({ tourPhase: step });
  }, [step]);

  useEffect(() => {
    if (step !== 'tasks') return;
    let live = true;
    commands
      .suggestTourTasks({ profession: null, lang: language, templates: [], mode, requestId: `tour-${crypto.randomUUID()}` })
      .then(
        () => live && setTasks([]),
        (error: unknown) => {
          log.info('tour.tasks_unavailable', 'Tour task suggestions are not available', { error: failureMessage(error) });
          if (live) setTasks([]);
        },
      );
    return () => {
      live = false;
    };
  }, [step, language, mode]);


  const finish = () => {
    preferences().update({ tourPhase: 'completed' });
    onClose();
  };

  return (
    <div className="tour-backdrop">
      <section className="tour" role="dialog" aria-modal="true" aria-labelledby="tour-title" data-step={step}>
        <p className="tour-step">{t('tour.stepOf', { step: step === 'workspace' ? 1 : 2, steps: 2 })}</p>
        {step === 'workspace' ? (
          <>
            <h2 id="tour-title">{t('tour.workspaceTitle')}</h2>
            <p>{t('tour.workspaceText')}</p>
            <button type="button" className="tour-secondary" aria-expanded={picking} onClick={() => setPicking((open) => !open)}>
              {t('tour.chooseFolders')}
            </button>
            {picking && <WorkspacePicker language={language} onChoose={(path) => chooseWorkspace(path)} />}
            {workDir && (
              <p className="tour-note" role="status" data-testid="tour-folder-note">
                {t('tour.workspaceChosen', { path: workDir })}
              </p>
            )}
            <div className="tour-actions">
              <button type="button" className="tour-secondary" onClick={finish}>
                {t('tour.skip')}
              </button>
              <button type="button" className="tour-primary" onClick={() => setStep('tasks')}>
                {t('tour.next')}
              </button>
            </div>
          </>
        ) : (
          <>
            <h2 id="tour-title">{t('tour.tasksTitle')}</h2>
            {tasks === null ? (
              <p role="status">{t('tour.loading')}</p>
            ) : (
              <ul className="tour-tasks" data-testid="tour-tasks">
                {(tasks.length ? tasks : EXAMPLES.map((key) => t(key))).map((task) => (
                  <li key={task}>{task}</li>
                ))}
              </ul>
            )}
            <div className="tour-actions">
              <button type="button" className="tour-secondary" onClick={() => setStep('workspace')}>
                {t('tour.back')}
              </button>
              <button type="button" className="tour-primary" onClick={finish}>
                {t('tour.done')}
              </button>
            </div>
          </>
        )}
      </section>
    </div>
  );
}
