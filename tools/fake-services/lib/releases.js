'use strict';

// The release resolver and the release metadata it names, made up at request
// time so that they agree with each other and with the listener asked: the
// decision's metaUrl points at the HTTPS listener, its expiry lies a day
// ahead, and its digest and size are those of the published artifact.

const crypto = require('node:crypto');

const RELEASE_VERSION = '3.15.0';
const ARTIFACT_BYTES = Buffer.alloc(4096, 'orvex-release-artifact');
const ARTIFACT = Object.freeze({
  fileName: `Orvex-Enterprise-${RELEASE_VERSION}-mac.dmg`,
  size: ARTIFACT_BYTES.length,
  md5: crypto.createHash('md5').update(ARTIFACT_BYTES).digest('hex'),
  sha256: crypto.createHash('sha256').update(ARTIFACT_BYTES).digest('hex'),
});

/**
 * A resolver decision for the request's query, with `overrides` laid over it
 * (a key whose override is null is written as null).
 * @param {object} overrides
 * @param {object} request
 * @param {Record<string, string>} origins
 */
function releaseDecision(overrides, request, origins) {
  const query = new URL(request.target, 'http://fake.invalid').searchParams;
  const flavor = query.get('flavor') ?? 'personal';
  const metaOrigin = origins.tls ?? origins.service;
  return {
    schemaVersion: '1',
    decisionId: 'decision-fake-1',
    releaseId: `release-${RELEASE_VERSION}`,
    channel: 'stable',
    version: RELEASE_VERSION,
    flavor,
    platform: query.get('platform') ?? 'macos',
    arch: query.get('arch') ?? 'aarch64',
    updateAvailable: query.get('currentVersion') !== RELEASE_VERSION,
    mandatory: false,
    minSupportedVersion: null,
    metaUrl: `${metaOrigin}/orvex-app/desktop/v3/${flavor}/update-meta-mac.json`,
    downloadUrl: null,
    downloadPageUrl: 'https://download.orvex.example/enterprise',
    releasePageUrl: `https://orvex.example/releases/${RELEASE_VERSION}`,
    websiteUrl: 'https://orvex.example',
    documentationUrl: null,
    artifactSha256: ARTIFACT.sha256,
    artifactSize: ARTIFACT.size,
    publishedAt: '2026-12-01T08:00:00Z',
    expiresAt: new Date(Date.now() + 24 * 3600 * 1000).toISOString(),
    ...overrides,
  };
}

/** The metadata document of the release, `overrides` laid over it. */
function releaseMetadata(overrides) {
  return {
    releaseVersion: RELEASE_VERSION,
    baseVersion: RELEASE_VERSION,
    buildVersion: 315,
    notes: 'Faster start-up; fixes for long conversations.',
    publishedAt: '2026-12-01T08:00:00Z',
    artifacts: [{ relativePath: ARTIFACT.fileName, fileName: ARTIFACT.fileName, md5: ARTIFACT.md5, sha256: ARTIFACT.sha256, size: ARTIFACT.size }],
    ...overrides,
  };
}

const RELEASE_ROUTES = Object.freeze([
  { method: 'GET', path: '/api/v1/releases/orvex-app/meta-info', answers: [{ status: 200, body: { releaseDecision: {} } }] },
  { method: 'GET', path: '/orvex-app/desktop/v3/*', answers: [{ status: 200, body: { releaseMetadata: {} } }] },
]);

module.exports = { releaseDecision, releaseMetadata, RELEASE_ROUTES, ARTIFACT, ARTIFACT_BYTES, RELEASE_VERSION };
