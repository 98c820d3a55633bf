'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const { COMMAND_ERRORS } = require('./constants');
const { ok, fail, isObject } = require('./protocol');

// The connectors the stand-in runs, and the package files the application
// hands over by reference. "package.source_ref" names a file the stand-in
// may read, "package.export_ref" one it is to write; both are remembered
// until their expiresAt. A build commit writes `exportBytes` bytes to the
// export reference's path.

const SEED_CONNECTORS = Object.freeze([
  Object.freeze({
    instanceRef: Object.freeze({ kind: 'binding', bindingId: 'bind_calendar' }),
    name: 'Calendar',
    adapterKind: 'mcp',
    adapterSchemaVersion: 1,
    enabled: true,
    status: 'connected',
    revision: 'rev_1',
  }),
  Object.freeze({
    instanceRef: Object.freeze({ kind: 'readonlySource', readonlySourceId: 'src_wiki' }),
    name: 'Team wiki',
    adapterKind: 'http',
    adapterSchemaVersion: 2,
    enabled: false,
    status: 'disconnected',
    revision: 'rev_1',
  }),
]);

const CATALOG = Object.freeze([
  Object.freeze({ catalogId: 'cat_mail', name: 'Mail', adapterKind: 'mcp', adapterSchemaVersion: 1 }),
  Object.freeze({ catalogId: 'cat_tracker', name: 'Issue tracker', adapterKind: 'http', adapterSchemaVersion: 2 }),
]);

const NOT_FOUND = 'connector.not_found';
const REF_UNKNOWN = 'package.ref_unknown';

function createConnectors({ now, exportBytes }) {
  const connectors = SEED_CONNECTORS.map((seed) => ({ ...seed, instanceRef: { ...seed.instanceRef } }));
  const refs = new Map();
  let plans = 0;

  /** A control frame: remembered, never answered. */
  function control(frame) {
    if (frame.name !== 'package.source_ref' && frame.name !== 'package.export_ref') return false;
    if (typeof frame.ref !== 'string' || typeof frame.path !== 'string') return false;
    const expiresAt = Number.isSafeInteger(frame.expiresAt) ? frame.expiresAt : 0;
    refs.set(frame.ref, { kind: frame.name, path: frame.path, expiresAt, originKind: frame.originKind ?? null });
    return true;
  }

  function liveRef(ref, kind) {
    const entry = typeof ref === 'string' ? refs.get(ref.trim()) ?? refs.get(ref) : undefined;
    if (!entry || entry.kind !== kind) return null;
    if (now() >= entry.expiresAt) {
      refs.delete(ref);
      return null;
    }
    return entry;
  }

  function find(instanceRef) {
    if (!isObject(instanceRef)) return null;
    return connectors.find((c) =>
      instanceRef.kind === 'binding'
        ? c.instanceRef.bindingId === instanceRef.bindingId
        : c.instanceRef.readonlySourceId === instanceRef.readonlySourceId,
    );
  }

  function withConnector(handler) {
    return (ctx, cmd) => {
      const connector = find(cmd.params.instanceRef);
      return connector ? handler(connector, cmd.params) : fail(NOT_FOUND, 'No such connector');
    };
  }

  function bump(connector) {
    connector.revision = `rev_${Number(connector.revision.slice(4)) + 1}`;
  }

  function readSource(ref) {
    const entry = liveRef(ref, 'package.source_ref');
    if (!entry) return fail(REF_UNKNOWN, `No live source reference ${ref}`);
    let bytes;
    try {
      bytes = fs.readFileSync(entry.path);
    } catch (err) {
      return fail(COMMAND_ERRORS.PARAMS_INVALID, `cannot read the package: ${err.message}`);
    }
    const packageDigest = `sha256:${crypto.createHash('sha256').update(bytes).digest('hex')}`;
    return ok({ sourceFileRef: ref, byteSize: bytes.length, packageDigest });
  }

  // A deterministic package body: byte i is i mod 251.
  function exportContent() {
    const bytes = Buffer.alloc(exportBytes);
    for (let i = 0; i < exportBytes; i++) bytes[i] = i % 251;
    return bytes;
  }

  const handlers = {
    'connector.list': () => ok({ connectors }),
    'connector.catalog.list': () => ok({ catalog: CATALOG }),
    'connector.status': (ctx, { params }) => {
      if (!params.instanceRef) return ok({ connectors: connectors.map(({ instanceRef, status }) => ({ instanceRef, status })) });
      const connector = find(params.instanceRef);
      return connector ? ok({ instanceRef: connector.instanceRef, status: connector.status }) : fail(NOT_FOUND, 'No such connector');
    },
    'connector.set_enabled': withConnector((connector, params) => {
      connector.enabled = params.enabled === true;
      bump(connector);
      return ok({ connector });
    }),
    'connector.detect': withConnector((connector) => ok({ instanceRef: connector.instanceRef, detected: true })),
    'connector.reconnect': withConnector((connector) => {
      connector.status = 'connected';
      return ok({ connector });
    }),
    'connector.remove': withConnector((connector) => {
      connectors.splice(connectors.indexOf(connector), 1);
      return ok({ instanceRef: connector.instanceRef, removed: true });
    }),
    'connector.auth.start': withConnector((connector) => ok({ instanceRef: connector.instanceRef, authorization: 'started' })),
    'connector.auth.cancel': withConnector((connector) => ok({ instanceRef: connector.instanceRef, authorization: 'cancelled' })),
    'connector.auth.revoke': withConnector((connector) => {
      connector.status = 'disconnected';
      return ok({ instanceRef: connector.instanceRef, authorization: 'revoked' });
    }),
    'connector.approval.respond': withConnector((connector, params) =>
      ok({ instanceRef: connector.instanceRef, decision: params.decision }),
    ),
    'connector.config.upsert': (ctx, { params }) => ok({ adapterKind: params.adapterKind, revision: 'cfg_1' }),
    'connector.config.import': (ctx, { params }) =>
      ok({ adapterKind: params.adapterKind, dryRun: params.dryRun === true, revision: 'cfg_1' }),
    'connector.package.build.preview': withConnector((connector) =>
      ok({ buildPlanId: `plan_build_${++plans}`, instanceRef: connector.instanceRef, expectedSourceRevision: connector.revision }),
    ),
    'connector.package.build.commit': (ctx, { params }) => {
      if (params.exportFileRef === undefined) return ok({ buildPlanId: params.buildPlanId, exported: false });
      const entry = liveRef(params.exportFileRef, 'package.export_ref');
      if (!entry) return fail(REF_UNKNOWN, `No live export reference ${params.exportFileRef}`);
      const bytes = exportContent();
      try {
        fs.writeFileSync(entry.path, bytes);
      } catch (err) {
        return fail(COMMAND_ERRORS.PARAMS_INVALID, `cannot write the package: ${err.message}`);
      }
      const packageDigest = `sha256:${crypto.createHash('sha256').update(bytes).digest('hex')}`;
      return ok({ buildPlanId: params.buildPlanId, exportFileRef: params.exportFileRef, byteSize: bytes.length, packageDigest });
    },
    'connector.package.import.preview': (ctx, { params }) => {
      const read = readSource(params.sourceFileRef);
      if (!read.ok) return read;
      return ok({ importPlanId: `plan_import_${++plans}`, ...read.data, consentRequired: ['network'] });
    },
    'connector.package.import.commit': (ctx, { params }) => {
      const connector = {
        instanceRef: { kind: 'binding', bindingId: `bind_imported_${++plans}` },
        name: 'Imported connector',
        adapterKind: 'mcp',
        adapterSchemaVersion: 1,
        enabled: true,
        status: 'connected',
        revision: 'rev_1',
      };
      connectors.push(connector);
      return ok({ importPlanId: params.importPlanId, connector });
    },
    'connector.package.verify': (ctx, { params }) => {
      if (params.packageDigest !== undefined) return ok({ packageDigest: params.packageDigest, verified: true });
      const read = readSource(params.sourceFileRef);
      return read.ok ? ok({ ...read.data, verified: true }) : read;
    },
    'connector.package.publication.attach': withConnector((connector, params) =>
      ok({ instanceRef: connector.instanceRef, resourceId: params.resourceId, publicationStatus: params.publicationStatus }),
    ),
  };

  return { control, handlers, refs, live: liveRef };
}

const CONNECTOR_COMMANDS = Object.freeze(Object.keys(createConnectors({ now: () => 0, exportBytes: 0 }).handlers));

module.exports = { createConnectors, CONNECTOR_COMMANDS, SEED_CONNECTORS, CATALOG };
