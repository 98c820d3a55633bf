import type { ComponentType } from 'react';
import { ConversationView } from '../chat/ConversationView';
import { lazyPart } from './lazyPart';

export type MainViewName = 'conversation' | 'templates' | 'knowledge' | 'connectors' | 'skills' | 'tasks' | 'hooks' | 'mcp';

// Only the conversation is on the first screen; each other view, with its
// libraries and texts, is fetched when first opened.
const VIEWS: Record<Exclude<MainViewName, 'conversation'>, ComponentType<object>> = {
  templates: lazyPart(() => import('../templates/TemplatesView').then((module) => module.TemplatesView)).Component,
  knowledge: lazyPart(() => import('../knowledge/KnowledgeView').then((module) => module.KnowledgeView)).Component,
  connectors: lazyPart(() => import('../connectors/ConnectorCentre').then((module) => module.ConnectorCentre)).Component,
  skills: lazyPart(() => import('../skills/SkillHubView').then((module) => module.SkillHubView)).Component,
  tasks: lazyPart(() => import('../skills/ScheduledTasksView').then((module) => module.ScheduledTasksView)).Component,
  hooks: lazyPart(() => import('../skills/HooksView').then((module) => module.HooksView)).Component,
  mcp: lazyPart(() => import('../skills/McpServersView').then((module) => module.McpServersView)).Component,
};

// The frame's main slot: the conversation view, or one of the other views.
export function MainView({ view = 'conversation' }: { view?: MainViewName }) {
  const View = view === 'conversation' ? ConversationView : VIEWS[view];
  return <main className="content"><View /></main>;
}
