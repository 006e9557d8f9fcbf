// Marks the document while the page is hidden (the window minimised or covered), so the style
// sheet can hold animations meanwhile: the attribute `data-page-hidden` on the root element.
export const HIDDEN_ATTRIBUTE = 'data-page-hidden';

function mark(doc: Document): void {
  if (doc.visibilityState === 'hidden') doc.documentElement.setAttribute(HIDDEN_ATTRIBUTE, '');
  else doc.documentElement.removeAttribute(HIDDEN_ATTRIBUTE);
}

/** Keeps the mark on the page's visibility from now on; returns the way to stop. */
export function followPageVisibility(doc: Document = document): () => void {
  const onChange = () => mark(doc);
  mark(doc);
  doc.addEventListener('visibilitychange', onChange);
  return () => doc.removeEventListener('visibilitychange', onChange);
}
