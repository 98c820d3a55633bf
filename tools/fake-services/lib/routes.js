'use strict';

// Routes map a method and a path pattern to a sequence of answers. A route
// gives its answers in order and then repeats the last one. Routes added by a
// scenario come before the built-in ones, so a scenario can override them.

const { RELEASE_ROUTES } = require('./releases');

const DEFAULT_ROUTES = Object.freeze([
  {
    method: 'GET',
    path: '/api/nemora/auth/me',
    answers: [{ status: 200, body: { json: { id: 'user-fake-1', name: 'Fake User', email: 'fake.user@example.test' } } }],
  },
  {
    method: 'GET',
    path: '/api/nemora/auth/me/access',
    answers: [{ status: 200, body: { json: { userId: 'user-fake-1', roles: ['member'], features: ['chat', 'templates'] } } }],
  },
  {
    method: 'POST',
    path: '/chat/completions',
    answers: [{
      status: 200,
      body: { json: { id: 'chatcmpl-fake', object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content: 'OK' } }] } },
    }],
  },
  // The sign-in pages: the cloud page sends the browser back to `toClient`
  // with a token, the login centre back to `redirect_uri` with a code and the
  // state it was given, as a user who signs in at once would.
  {
    method: 'GET',
    path: '/auth/login',
    answers: [{ redirect: { fromQuery: 'toClient', append: { token: 'fake-cloud-token' } } }],
  },
  {
    method: 'GET',
    path: '/authorize',
    answers: [{ redirect: { fromQuery: 'redirect_uri', append: { code: 'fake-code-1' }, copyQuery: ['state'] } }],
  },
  ...RELEASE_ROUTES,
]);

/**
 * A path pattern: an exact path, a path ending in "*" (any rest), or a
 * regular expression written between slashes ("/^\/api\/x\/[^/]+$/").
 *
 * @param {string} pattern
 * @return {(path: string) => boolean}
 */
function pathMatcher(pattern) {
  if (pattern.length > 2 && pattern.startsWith('/^') && pattern.endsWith('/')) {
    const regex = new RegExp(pattern.slice(1, -1));
    return (path) => regex.test(path);
  }
  if (pattern.endsWith('*')) {
    const prefix = pattern.slice(0, -1);
    return (path) => path.startsWith(prefix);
  }
  return (path) => path === pattern;
}

/**
 * Checks a scenario's routes; answers a message naming the first bad one.
 *
 * @param {unknown} routes
 * @return {string|null}
 */
function routesProblem(routes) {
  if (!Array.isArray(routes)) return 'routes must be an array';
  for (const [index, route] of routes.entries()) {
    if (typeof route !== 'object' || route === null) return `route ${index} must be an object`;
    if (typeof route.path !== 'string' || route.path === '') return `route ${index} needs a path`;
    if (!Array.isArray(route.answers) || route.answers.length === 0) return `route ${index} needs answers`;
  }
  return null;
}

function createRouteTable() {
  let routes = [];
  const build = (list) => list.map((route) => ({
    method: (route.method ?? '*').toUpperCase(),
    listener: route.listener ?? '*',
    matches: pathMatcher(route.path),
    answers: route.answers,
    next: 0,
  }));
  const defaults = build(DEFAULT_ROUTES);
  return {
    /** Puts the routes before every route known so far. */
    add(list) {
      routes = [...build(list), ...routes];
    },
    reset() {
      routes = [];
      for (const route of defaults) route.next = 0;
    },
    /**
     * The next answer for a request, or null when no route matches.
     * @param {string} listener
     * @param {string} method
     * @param {string} path
     */
    answerFor(listener, method, path) {
      for (const route of [...routes, ...defaults]) {
        if (route.method !== '*' && route.method !== method) continue;
        if (route.listener !== '*' && route.listener !== listener) continue;
        if (!route.matches(path)) continue;
        const answer = route.answers[Math.min(route.next, route.answers.length - 1)];
        route.next += 1;
        return answer;
      }
      return null;
    },
  };
}

module.exports = { createRouteTable, routesProblem, pathMatcher, DEFAULT_ROUTES };
