// The vendored libraries the page loads before the console's scripts, and
// the shapes the console's scripts share.
declare const Vue: any;
declare const ElementPlus: any;
declare const ElementPlusIconsVue: any;
declare const lucide: any;

interface Window {
  Vue: any;
  ElementPlus: any;
  ElementPlusIconsVue: any;
  lucide: any;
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
