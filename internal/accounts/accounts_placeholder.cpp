// accounts component
