// Start of the pages: the store reads its persisted text, the cloud client gets the remembered
// tokens, the stored theme is applied (page and title bar), then the app renders.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppRoot } from './app/AppRoot';
import { apiClient } from './lib/api/client';
import { followPageVisibility } from './lib/pageVisibility';
import { applyTheme, useAppStore } from './lib/store';
import { syncService } from './lib/sync/SyncService';
import './styles/global.css';

const state = useAppStore.getState();
if (state.token) apiClient.setToken(state.token, state.refreshToken);
applyTheme(state.theme);
// Animations wait while the page is hidden.
followPageVisibility();
// Automatic synchronisation follows the sign-in, a remembered one included.
syncService.followSignIn();

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}
