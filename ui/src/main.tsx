// Start of the pages: apply the stored theme (page and title bar), then render.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { StartPage } from './app/StartPage';
import { applyTheme, storedTheme } from './app/theme';
import './styles/global.css';

applyTheme(storedTheme());

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <StartPage />
    </StrictMode>,
  );
}
