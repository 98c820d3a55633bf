// The page's way to the native side: typed commands, native events and the
// Gateway-relay path. Views import from here only.
export { invoke, commands, type CommandArgs, type CommandName, CommandTypes } from './commands';
export { listen, once, emit, PAGE_EVENTS, type PageEvent, type EventMessage, type Unlisten } from './events';
export { isRelayed, onConnectionLost, failureMessage } from './relay';
export {
  gatewayStatus,
  useGatewayStatus,
  onGatewayResync,
  startGatewayTracking,
  refreshGatewayStatus,
  type GatewayStatus,
} from './gateway';
export { pageBridge, invokeDirect } from './page-bridge';
