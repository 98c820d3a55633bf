// Typed access to the native commands. The wrappers are generated from the
// command manifest; `invoke` takes a command name and that command's
// arguments, checked against the manifest at compile time.
import { createCommands, type CommandName, type Invoke } from '../../generated/commands';
import { relay, isRelayed } from './relay';
import { invokeDirect } from './page-bridge';

export type { CommandName } from '../../generated/commands';
export * as CommandTypes from '../../generated/commands';

type Commands = ReturnType<typeof createCommands>;
type CamelCase<S extends string> = S extends `${infer Head}_${infer Tail}` ? `${Head}${Capitalize<CamelCase<Tail>>}` : S;
type WrapperOf<K extends CommandName> = Commands[CamelCase<K> & keyof Commands];

// The arguments a command takes: none, optional or required, as the manifest says.
export type CommandArgs<K extends CommandName> = Parameters<WrapperOf<K>>;

// By name, for callers that pick the command at run time: relayed or direct as
// the page's two paths say.
export const route: Invoke = (command, args) => (isRelayed(command) ? relay(command, args) : invokeDirect(command, args));

// Every command as a typed function, e.g. `commands.sendMessage({...})`.
export const commands: Commands = createCommands(route);

export function invoke<K extends CommandName>(command: K, ...args: CommandArgs<K>): Promise<unknown> {
  return route(command, (args[0] as Record<string, unknown> | undefined) ?? {});
}
