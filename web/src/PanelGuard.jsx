import { Component } from "react";
import { DEFAULT_FALLBACK } from "./native.js";

function sameData(a, b) {
  return a.length === b.length && a.every((value, i) => Object.is(value, b[i]));
}

// The last guard for what no check of an answer foresaw: a panel that throws while it renders
// gives way to the fallback text, and the rest of the page stays usable. New `data` (the values
// the panel shows, as App holds them) renders the panel again. `onDismiss`, when given, puts a
// close button beside the text, for a panel that would otherwise stay until its data changes.
export class PanelGuard extends Component {
  constructor(props) {
    super(props);
    this.state = { failed: false, data: props.data };
  }

  static getDerivedStateFromError() {
    return { failed: true };
  }

  static getDerivedStateFromProps(props, state) {
    return sameData(props.data, state.data) ? null : { failed: false, data: props.data };
  }

  render() {
    if (!this.state.failed) return this.props.children;
    const { onDismiss } = this.props;
    return (
      <div className="panel-failure" data-testid="panel-failure">
        <p>{DEFAULT_FALLBACK}</p>
        {onDismiss ? (
          <button className="quiet" onClick={() => onDismiss()}>
            Закрыть
          </button>
        ) : null}
      </div>
    );
  }
}

export default PanelGuard;
