// Downloads of generated text (a .set, a .mq5, a CSV): a Blob address clicked through an
// <a download>. In the program's window the shell asks where to save and writes the file.
export function downloadText(fileName: string, text: string, mime = 'text/plain'): void {
  const type = mime.includes('charset') ? mime : `${mime};charset=utf-8`;
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.rel = 'noopener';
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  // The download has taken its copy once the click has been handled.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}
