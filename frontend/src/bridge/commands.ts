// Typed access to the native commands. The wrappers are generated from the
// command manifest; `invoke` takes a command name and that command's
// arguments, checked against the manifest at compile time.
import type { CommandName, createCommands, Invoke } from '../../generated/commands';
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

// The generated wrapper's command: its name in snake case.
export function commandOf(wrapper: string): string {
  return wrapper.replace(/[A-Z]/g, (letter) => `_${letter.toLowerCase()}`);
}

// Nothing that asks an object whether it is a promise or how to print it
// may call a command.
const NOT_COMMANDS = new Set(['then', 'toJSON', ...Object.getOwnPropertyNames(Object.prototype)]);

// Every command as a typed function, e.g. `commands.sendMessage({...})`. Each
// generated wrapper only passes a copy of its arguments on under its
// command's name, so each is made when first used: the page's start does not
// read and build all of them.
export const commands: Commands = new Proxy({} as Record<string, unknown>, {
  get(made, name) {
    if (typeof name !== 'string' || NOT_COMMANDS.has(name)) return Reflect.get(made, name);
    const command = commandOf(name);
    return (made[name] ??= (args?: Record<string, unknown>) => route(command, { ...args }));
  },
}) as unknown as Commands;

export function invoke<K extends CommandName>(command: K, ...args: CommandArgs<K>): Promise<unknown> {
  return route(command, (args[0] as Record<string, unknown> | undefined) ?? {});
}
