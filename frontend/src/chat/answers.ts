// Reading what the Gateway reports: the models of its configuration, and the
// answer the user gives to a question request.
import type { Question } from './types';

interface ModelChoice {
  id: string;
  label: string;
}

export interface Models {
  current: string | null;
  choices: ModelChoice[];
}

function choice(entry: unknown): ModelChoice | null {
  if (typeof entry === 'string') return entry.trim() ? { id: entry, label: entry } : null;
  if (!entry || typeof entry !== 'object') return null;
  const record = entry as Record<string, unknown>;
  const id = [record.id, record.model, record.name].find((value): value is string => typeof value === 'string' && value.trim() !== '');
  if (!id) return null;
  const label = [record.label, record.displayName, record.name].find((value): value is string => typeof value === 'string' && value.trim() !== '');
  return { id, label: label ?? id };
}

// "get_config" answers the Gateway's configuration: `model` is the model in
// use, `models` (or `availableModels`) the ones it offers.
export function modelsFromConfig(config: unknown): Models {
  if (!config || typeof config !== 'object') return { current: null, choices: [] };
  const record = config as Record<string, unknown>;
  const list = Array.isArray(record.models) ? record.models : Array.isArray(record.availableModels) ? record.availableModels : [];
  const seen = new Set<string>();
  const choices = list
    .map(choice)
    .filter((entry): entry is ModelChoice => entry !== null && !seen.has(entry.id) && (seen.add(entry.id), true));
  const current = typeof record.model === 'string' && record.model.trim() ? record.model : null;
  if (current && choices.length > 0 && !seen.has(current)) choices.unshift({ id: current, label: current });
  return { current, choices };
}

// The picked options (and any own answer) of each question, keyed by its id.
export type QuestionPicks = Record<string, { options: string[]; other: string }>;

export function questionAnswer(questions: Question[], picks: QuestionPicks): { answerText: string; answers: Record<string, string | string[]> } | null {
  const answers: Record<string, string | string[]> = {};
  const lines: string[] = [];
  for (const question of questions) {
    const pick = picks[question.id] ?? { options: [], other: '' };
    const chosen = [...pick.options, ...(pick.other.trim() ? [pick.other.trim()] : [])];
    if (chosen.length === 0) return null;
    answers[question.id] = question.multiSelect ? chosen : chosen[0];
    const said = chosen.join(', ');
    lines.push(questions.length > 1 && question.header ? `${question.header}: ${said}` : said);
  }
  return lines.length > 0 ? { answerText: lines.join('\n'), answers } : null;
}
