// What the page gives the console's modules beside their imports (the
// terminal's library, loaded with the first terminal), and the shapes the
// modules share.
interface Window {
  Terminal: any;
  FitAddon: any;
}

// One button of a row's actions (the table-actions component).
interface RowAction {
  label: string;
  icon: string;
  onClick: () => unknown;
  disabled?: boolean;
  type?: string;
  strong?: boolean;
  danger?: boolean;
}

// A failed API call: no reply at all, or the daemon's refusal.
interface ApiError extends Error {
  unreachable?: boolean;
  status?: number;
}
