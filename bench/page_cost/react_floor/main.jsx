// React's own share of the first frame: the floor page's script, with React
// and its DOM renderer in production, rendering one element as the page's
// entry renders its application (created root, synchronous first render).
// Given the elements of the page's first frame as a tree (the bench puts it
// in front of this script), it renders those instead: React and the first
// screen's elements, without the page's own code.
import { createElement, StrictMode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';

const NAMES = { class: 'className', for: 'htmlFor', tabindex: 'tabIndex', readonly: 'readOnly', maxlength: 'maxLength' };
const BOOLEAN = new Set(['disabled', 'checked', 'hidden', 'readonly', 'multiple', 'selected', 'autofocus', 'required', 'open']);

function styleOf(text) {
  const style = {};
  for (const rule of text.split(';')) {
    const at = rule.indexOf(':');
    if (at < 0) continue;
    const name = rule.slice(0, at).trim();
    style[name.startsWith('--') ? name : name.replace(/-([a-z])/g, (_, letter) => letter.toUpperCase())] = rule.slice(at + 1).trim();
  }
  return style;
}

// [tag, {attribute: value}, ...children], a child a tree or a text.
function element(node, key) {
  if (typeof node === 'string') return node;
  const [tag, attributes, ...children] = node;
  const props = { key };
  for (const [name, value] of Object.entries(attributes)) {
    if (name === 'style') props.style = styleOf(value);
    else if (name === 'value' && (tag === 'textarea' || tag === 'input')) props.defaultValue = value;
    else if (BOOLEAN.has(name)) props[NAMES[name] ?? name] = true;
    else props[NAMES[name] ?? name] = value;
  }
  return createElement(tag, props, ...children.map((child, index) => element(child, index)));
}

const tree = window.__ORVEX_FIRST_SCREEN__;
const root = createRoot(document.getElementById('root'));
flushSync(() => root.render(<StrictMode>{tree ? tree.map((node, index) => element(node, index)) : <p>Orvex</p>}</StrictMode>));
requestAnimationFrame(() => window.__ORVEX_REPORT_STARTUP__('react.first_frame'));
