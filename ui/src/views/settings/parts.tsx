// Pieces the Settings sections share: headed groups, labelled rows and titled paragraphs.
import type { ComponentChildren } from "preact";

export function SectionHeader(props: { title: string; subtitle: string }) {
  return (
    <header class="page-header">
      <h1 class="page-title">{props.title}</h1>
      <p class="page-subtitle">{props.subtitle}</p>
    </header>
  );
}

export function Group(props: { title: string; children: ComponentChildren; testId?: string }) {
  return (
    <section class="settings-group" data-testid={props.testId}>
      <h2 class="section-heading">{props.title}</h2>
      {props.children}
    </section>
  );
}

// A control with its label and description on the left.
export function SettingRow(props: { label: string; desc?: string; htmlFor?: string; children: ComponentChildren }) {
  return (
    <div class="settings-row">
      <div class="settings-row-text">
        <label class="field-label" for={props.htmlFor}>
          {props.label}
        </label>
        {props.desc && <p class="field-desc">{props.desc}</p>}
      </div>
      {props.children}
    </div>
  );
}

// A title with its explanation, as the Help and Privacy sections list them.
export function Topic(props: { title: string; children: ComponentChildren }) {
  return (
    <div class="settings-topic">
      <h3 class="settings-topic-title">{props.title}</h3>
      <p class="settings-topic-body">{props.children}</p>
    </div>
  );
}

// A label above a path or a value in the monospace font, with a line on what it is.
export function PathField(props: { label: string; path: string; desc?: string; testId?: string; children?: ComponentChildren }) {
  return (
    <div class="settings-path-field">
      <div class="settings-path-text">
        <span class="field-label">{props.label}</span>
        <span class="mono settings-path" data-testid={props.testId}>
          {props.path}
        </span>
        {props.desc && <p class="field-desc">{props.desc}</p>}
      </div>
      {props.children}
    </div>
  );
}
