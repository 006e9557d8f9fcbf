// The frame of the sign-in pages: one card centred on the page background.
import type { ReactNode } from 'react';
import { LanguageSwitch } from './LanguageSwitch';

interface Props {
  width: number;
  heading: string;
  subtitle: string;
  children: ReactNode;
  glow?: boolean;
}

export function AuthCard({ width, heading, subtitle, children, glow }: Props) {
  return (
    <div className={glow ? 'auth-page auth-page--glow' : 'auth-page'} style={{ position: 'relative' }}>
      <LanguageSwitch />
      <div className={glow ? 'auth-card tech-card tech-glow' : 'auth-card tech-card'} style={{ width }}>
        <div className="auth-card__head">
          <h1 className="tech-gradient-text auth-card__heading">{heading}</h1>
          <div className="auth-card__subtitle">{subtitle}</div>
        </div>
        {children}
      </div>
    </div>
  );
}
