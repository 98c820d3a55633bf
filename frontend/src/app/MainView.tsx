import type { ComponentType } from 'react';
import { ConversationView } from '../chat/ConversationView';
import { ConnectorCentre } from '../connectors/ConnectorCentre';
import { KnowledgeView } from '../knowledge/KnowledgeView';
import { HooksView } from '../skills/HooksView';
import { McpServersView } from '../skills/McpServersView';
import { ScheduledTasksView } from '../skills/ScheduledTasksView';
import { SkillHubView } from '../skills/SkillHubView';
import { TemplatesView } from '../templates/TemplatesView';

export type MainViewName = 'conversation' | 'templates' | 'knowledge' | 'connectors' | 'skills' | 'tasks' | 'hooks' | 'mcp';

const VIEWS: Record<Exclude<MainViewName, 'conversation'>, ComponentType> = {
  templates: TemplatesView,
  knowledge: KnowledgeView,
  connectors: ConnectorCentre,
  skills: SkillHubView,
  tasks: ScheduledTasksView,
  hooks: HooksView,
  mcp: McpServersView,
};

// The frame's main slot: the conversation view, or one of the other views.
export function MainView({ view = 'conversation' }: { view?: MainViewName }) {
  const View = view === 'conversation' ? ConversationView : VIEWS[view];
  return <main className="content"><View /></main>;
}
