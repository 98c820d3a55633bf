import { afterEach, describe, expect, it } from 'vitest';
import { activeTemplate, adoptNextTemplate, setActiveTemplate, templateContext, type ActiveTemplate } from './activeTemplates';

const WEEKLY: ActiveTemplate = { kind: 'template', templateId: 'weekly', templateInstanceId: 'tinst_1', title: 'Weekly report' };
const FLOW: ActiveTemplate = { kind: 'workflow', templateId: 'release', templateInstanceId: 'tinst_2', title: 'Release' };

afterEach(() => localStorage.clear());

describe('the template of each conversation', () => {
  it('keeps templates and workflows in their own maps, one per conversation', () => {
    setActiveTemplate('s1', WEEKLY);
    setActiveTemplate('s2', FLOW);
    expect(JSON.parse(localStorage.getItem('orvex_active_template_by_session_v1')!)).toEqual({
      s1: { templateId: 'weekly', templateInstanceId: 'tinst_1', title: 'Weekly report' },
    });
    expect(Object.keys(JSON.parse(localStorage.getItem('orvex_active_workflow_by_session_v1')!))).toEqual(['s2']);
    setActiveTemplate('s1', { ...FLOW, templateId: 'other' });
    expect(localStorage.getItem('orvex_active_template_by_session_v1')).toBeNull();
    expect(activeTemplate('s1')).toMatchObject({ kind: 'workflow', templateId: 'other' });
    expect(activeTemplate('s3')).toBeNull();
  });

  it('hands the choice made before a conversation to the one that starts', () => {
    setActiveTemplate(null, WEEKLY);
    expect(adoptNextTemplate('s9')).toEqual(WEEKLY);
    expect(activeTemplate(null)).toBeNull();
    expect(activeTemplate('s9')).toEqual(WEEKLY);
    expect(adoptNextTemplate('s10')).toBeNull();
    expect(templateContext(WEEKLY)).toEqual({ kind: 'template', templateId: 'weekly', templateInstanceId: 'tinst_1' });
  });

  it.each(['not json', '[1]', '{"s1": {"templateId": 4}}'])('reads a damaged map %j as no choice', (text) => {
    localStorage.setItem('orvex_active_template_by_session_v1', text);
    expect(activeTemplate('s1')).toBeNull();
  });
});
