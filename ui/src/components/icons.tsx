// The icons of the icon buttons, drawn in the page as SVG so that they never depend on a font that
// has the glyph (many Linux systems have none for ⌕ or ⌖ and show an empty box). Every button that
// shows only an icon carries its own accessible label; the icons themselves are hidden from
// assistive technology.
import type { ComponentChildren } from "preact";

function Icon(props: { size: number | undefined; children: ComponentChildren }) {
  const size = props.size ?? 16;
  return (
    <svg
      class="icon"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {props.children}
    </svg>
  );
}

interface IconProps {
  size?: number;
}

// A magnifying glass.
export function SearchIcon(props: IconProps) {
  return (
    <Icon size={props.size}>
      <circle cx="10.5" cy="10.5" r="6" />
      <line x1="15" y1="15" x2="20" y2="20" />
    </Icon>
  );
}

// An arrow turning back: clear the filters.
export function ResetIcon(props: IconProps) {
  return (
    <Icon size={props.size}>
      <path d="M4.5 12a7.5 7.5 0 1 0 2.2-5.3" />
      <polyline points="4 3.5 4 8 8.5 8" />
    </Icon>
  );
}

// An arrow leaving a box: open in another program.
export function OpenIcon(props: IconProps) {
  return (
    <Icon size={props.size}>
      <path d="M13 4h7v7" />
      <line x1="20" y1="4" x2="11" y2="13" />
      <path d="M18 14v4.5a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 4 18.5v-11A1.5 1.5 0 0 1 5.5 6H10" />
    </Icon>
  );
}

// A folder: show the file in its folder.
export function FolderIcon(props: IconProps) {
  return (
    <Icon size={props.size}>
      <path d="M3.5 7.5A1.5 1.5 0 0 1 5 6h4l2 2h8a1.5 1.5 0 0 1 1.5 1.5v8A1.5 1.5 0 0 1 19 19H5a1.5 1.5 0 0 1-1.5-1.5z" />
    </Icon>
  );
}

// A cross: close.
export function CloseIcon(props: IconProps) {
  return (
    <Icon size={props.size}>
      <line x1="6" y1="6" x2="18" y2="18" />
      <line x1="18" y1="6" x2="6" y2="18" />
    </Icon>
  );
}

// An arrow up and to the right: export.
export function ExportIcon(props: IconProps) {
  return (
    <Icon size={props.size}>
      <line x1="7" y1="17" x2="17" y2="7" />
      <polyline points="8.5 7 17 7 17 15.5" />
    </Icon>
  );
}
