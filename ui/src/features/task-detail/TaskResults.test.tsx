import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { SuggestionView } from './TaskResults';

describe('AI suggestion view', () => {
  it('shows suggested parameters as name = value, not as the JSON text', () => {
    render(<SuggestionView text={'{\n  "StopLoss": 120,\n  "UseTrail": true\n}'} />);
    const list = screen.getByTestId('suggested-params');
    expect(list.textContent).toContain('StopLoss = 120');
    expect(list.textContent).toContain('UseTrail = true');
    expect(list.textContent).not.toContain('{');
  });

  it('shows an analysis text as it came', () => {
    render(<SuggestionView text="Raise the stop loss on trending symbols." />);
    expect(screen.queryByTestId('suggested-params')).toBeNull();
    expect(screen.getByText('Raise the stop loss on trending symbols.')).toBeTruthy();
  });
});
