// The field that adds a scan location: a typed or pasted path (Enter adds it), Add and Browse.
import * as intake from "../../state/intake";
import { tk } from "../../state/i18n";

export function ScanPathInput(props: { inputId: string; placeholder: string; addLabel: string }) {
  return (
    <div class="field-row">
      <input
        id={props.inputId}
        class="text-input mono"
        type="text"
        placeholder={props.placeholder}
        value={intake.addPathText.value}
        onInput={(event) => (intake.addPathText.value = event.currentTarget.value)}
        onKeyDown={(event) => {
          if (event.key !== "Enter") return;
          event.preventDefault();
          void intake.addRoot(intake.addPathText.value);
        }}
      />
      <button type="button" class="btn btn-primary" onClick={() => void intake.addRoot(intake.addPathText.value)}>
        {props.addLabel}
      </button>
      <button type="button" class="btn btn-ghost" onClick={() => void intake.browseForRoot()}>
        {tk("common.browse")}
      </button>
    </div>
  );
}
