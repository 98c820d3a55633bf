// A local template's connector dependencies through the native broker: a
// fresh check, whose outcome comes later as "template-connector-check-updated",
// and the staging of one dependency's package for the connector import.
type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

export interface StagedConnectorDependency {
  sourceFileRef: string;
  fileName: string;
  byteSize: number;
  templateDescription?: string;
  preparationId: string;
}

export interface ConnectorCheckUpdate {
  templateId: string;
  templateInstanceId: string;
}

export interface TemplateConnectorClient {
  check(templateId: string, templateInstanceId: string): Promise<void>;
  // The user has agreed to the package in the page before this is called.
  stage(templateId: string, dependencyId: string): Promise<StagedConnectorDependency>;
}

export function createTemplateConnectorClient(direct: Invoke): TemplateConnectorClient {
  return {
    async check(templateId, templateInstanceId) {
      await direct('template_package_broker_check_connectors', { templateId, templateInstanceId });
    },
    async stage(templateId, dependencyId) {
      return (await direct('template_package_broker_stage_connector_dependency', { templateId, dependencyId })) as StagedConnectorDependency;
    },
  };
}
